// The mixes HTTP API: a blueprint under /plugins/mixes with three routes,
// to list artist or track mixes, fetch one mix, and save one.
//
//     from typing import Literal             (by the interpreter's own import)
//     from flask_openapi3 import Tag
//     from flask_openapi3 import APIBlueprint
//     from pydantic import BaseModel, Field
//     from velmora.db.userdata import MixTable
//     from velmora.quillet.mixes import MixesPlugin
//     from velmora.store.homepage import HomepageStore
//
//     bp_tag = Tag(name="Mixes Plugin", description="Mixes plugin hehe")
//     api = APIBlueprint("mixesplugin", __name__, url_prefix="/plugins/mixes", abp_tags=[bp_tag])
//
//     class GetMixesBody(BaseModel): ...     @api.get("/<mixtype>") def get_artist_mixes(path: GetMixesBody)
//     class MixQuery(BaseModel): ...         @api.get("/")          def get_mix(query: MixQuery)
//     class SaveMixRequest(BaseModel): ...   @api.post("/save")     def save_mix(body: SaveMixRequest)

#include <pyrt/pyrt.hpp>

namespace {

using namespace pyrt;

// ({"msg": text}, status): a new dict and a new tuple at every answer.
Ref message(PyObject* text, PyObject* status) {
    Ref body = new_dict();
    ok(PyDict_SetItem(body, "msg"_id, text));
    return new_pair(body, status);
}

// x.to_dict(convert_timestamp=True)
Ref to_dict(PyObject* mix) {
    return Method(mix, "to_dict"_id).call_kw<"convert_timestamp">({}, Py_True);
}

// def get_artist_mixes(path: GetMixesBody):
//     srcmixes = MixTable.get_all(with_userid=True)
//     mixes = []
//     if path.mixtype == "artists":
//         mixes = [mix.to_dict(convert_timestamp=True) for mix in srcmixes]
//     elif path.mixtype == "tracks":
//         plugin = MixesPlugin()
//         for mix in srcmixes:
//             custom_mix = plugin.get_track_mix(mix)
//             if custom_mix:
//                 mixes.append(custom_mix.to_dict(convert_timestamp=True))
//     seen_mixids = set()
//     final_mixes = []
//     for mix in mixes:
//         if mix["id"] in seen_mixids and path.mixtype == "tracks":
//             continue
//         final_mixes.append(mix)
//         seen_mixids.add(mix["id"])
//     return final_mixes
Ref get_artist_mixes(const Function& fn, PyObject* path) {
    const Namespace ns = fn.names();
    Ref srcmixes = Method(ns.global("MixTable"_id), "get_all"_id).call_kw<"with_userid">({}, Py_True);
    Ref mixes = new_list();
    if (equals(getattr(path, "mixtype"_id), "artists"_id)) {
        Ref listed = new_list();
        Iterator each_mix(srcmixes);
        while (Ref mix = each_mix.next()) append(listed, to_dict(mix));
        mixes = std::move(listed);
    } else if (equals(getattr(path, "mixtype"_id), "tracks"_id)) {
        Ref plugin = call(ns.global("MixesPlugin"_id));
        Iterator each_mix(srcmixes);
        while (Ref mix = each_mix.next()) {
            Ref custom_mix = call_method(plugin, "get_track_mix"_id, mix);
            if (truthy(custom_mix)) append(mixes, to_dict(custom_mix));
        }
    }
    Ref seen_mixids = ok(PySet_New(nullptr));
    Ref final_mixes = new_list();
    Iterator each_mix(mixes);
    while (Ref mix = each_mix.next()) {
        bool seen = ok(PySequence_Contains(seen_mixids, getitem(mix, "id"_id))) != 0;
        if (seen && equals(getattr(path, "mixtype"_id), "tracks"_id)) continue;
        append(final_mixes, mix);
        // seen_mixids is our own exact set: its `add` is always set.add
        ok(PySet_Add(seen_mixids, getitem(mix, "id"_id)));
    }
    return final_mixes;
}

// def get_mix(query: MixQuery):
//     if query.mixid[0] == "a": mixtype = "artist_mixes"
//     elif query.mixid[0] == "t": mixtype = "custom_mixes"      (the same first character)
//     else: return {"msg": "Invalid mix ID"}, 400
//     mix = HomepageStore.get_mix(mixtype, query.mixid)
//     if mix and mix["sourcehash"] == query.sourcehash:
//         return mix, 200
//     mix = MixTable.get_by_sourcehash(query.sourcehash)
//     if not mix: return {"msg": "Mix not found"}, 404
//     if mixtype == "custom_mixes":
//         mix = MixesPlugin.get_track_mix(mix)
//         if not mix: return {"msg": "Mix not found"}, 404
//     return mix.to_full_dict(), 200
Ref get_mix(const Function& fn, PyObject* query) {
    const Namespace ns = fn.names();
    Ref mixid = getattr(query, "mixid"_id);
    // An empty id has no first character: as invalid as an unknown one,
    // rather than an IndexError that the web server would turn into a 500.
    if (PyUnicode_Check(mixid) && PyUnicode_GET_LENGTH(mixid.get()) == 0) {
        return message("Invalid mix ID"_id, int_constant<400>());
    }
    Ref kind = item_at<0>(mixid);
    bool track_mix;
    if (equals(kind, "a"_id)) {
        track_mix = false;
    } else if (equals(kind, "t"_id)) {
        track_mix = true;
    } else {
        return message("Invalid mix ID"_id, int_constant<400>());
    }
    PyObject* mixtype = track_mix ? "custom_mixes"_id : "artist_mixes"_id;

    Method store_get_mix(ns.global("HomepageStore"_id), "get_mix"_id);
    Ref mix = store_get_mix(mixtype, getattr(query, "mixid"_id));
    if (truthy(mix)) {
        Ref stored_sourcehash = getitem(mix, "sourcehash"_id);
        if (equals(stored_sourcehash, getattr(query, "sourcehash"_id))) return new_pair(mix, int_constant<200>());
    }
    Method get_by_sourcehash(ns.global("MixTable"_id), "get_by_sourcehash"_id);
    mix = get_by_sourcehash(getattr(query, "sourcehash"_id));
    if (!truthy(mix)) return message("Mix not found"_id, int_constant<404>());
    if (track_mix) {
        // on the class itself: no plugin instance for a fetch
        mix = call_method(ns.global("MixesPlugin"_id), "get_track_mix"_id, mix);
        if (!truthy(mix)) return message("Mix not found"_id, int_constant<404>());
    }
    return new_pair(call_method(mix, "to_full_dict"_id), int_constant<200>());
}

// def save_mix(body: SaveMixRequest):
//     mix_type = body.type
//     mix_sourcehash = body.sourcehash
//     if mix_type == "artist": state = MixTable.save_artist_mix(mix_sourcehash)
//     elif mix_type == "track": state = MixTable.save_track_mix(mix_sourcehash)
//     else: return {"msg": "Invalid mix type"}, 400
//     mix = HomepageStore.find_mix(body.mixid)
//     if mix:
//         mix.saved = state
//     return {"msg": "Mixes saved"}, 200
Ref save_mix(const Function& fn, PyObject* body) {
    const Namespace ns = fn.names();
    Ref mix_type = getattr(body, "type"_id);
    Ref mix_sourcehash = getattr(body, "sourcehash"_id);
    Ref state;
    if (equals(mix_type, "artist"_id)) {
        state = call_method(ns.global("MixTable"_id), "save_artist_mix"_id, mix_sourcehash);
    } else if (equals(mix_type, "track"_id)) {
        state = call_method(ns.global("MixTable"_id), "save_track_mix"_id, mix_sourcehash);
    } else {
        // Nothing was saved, so nothing may claim it was.
        return message("Invalid mix type"_id, int_constant<400>());
    }
    Method find_mix(ns.global("HomepageStore"_id), "find_mix"_id);
    Ref mix = find_mix(getattr(body, "mixid"_id));
    if (truthy(mix)) setattr(mix, "saved"_id, state);
    return message("Mixes saved"_id, int_constant<200>());
}

// `name = Field(description=...)` in a model's class body.
void field(ClassStatement& statement, PyObject* name, PyObject* description) {
    Ref value = call_kw<"description">(statement.lookup("Field"_id), {}, description);
    statement.set(name, value);
}

// `name: str = Field(description=...)`: the value first, then the annotation.
void str_field(ClassStatement& statement, PyObject* name, PyObject* description) {
    field(statement, name, description);
    statement.annotate(name, statement.names().builtin("str"_id));
}

// @api.<method>(rule)
// def <name>(<parameter>: <model>): ...
void route(const Namespace& ns, PyObject* method, PyObject* rule, const char* name, const char* parameter,
           PyObject* model_name, Body body) {
    Ref decorator = call_method(ns.global("api"_id), method, rule);
    Ref annotations = new_dict();
    Ref parameter_name = ok(PyUnicode_InternFromString(parameter));
    ok(PyDict_SetItem(annotations, parameter_name, ns.global(model_name)));
    Ref view = make_function(ns, {.name = name,
                                  .qualname = name,
                                  .parameters = {parameter},
                                  .body = body,
                                  .annotations = annotations});
    Ref registered = call(decorator, view);
    Ref bound_name = ok(PyUnicode_InternFromString(name));
    ok(PyDict_SetItem(ns.globals, bound_name, registered));
}

void module_body(const Namespace& ns) {
    Ref typing = import_module("typing");
    ok(PyDict_SetItem(ns.globals, "Literal"_id, import_from(typing, "Literal"_id)));
    from_import(ns, "flask_openapi3", {"Tag"_id});
    from_import(ns, "flask_openapi3", {"APIBlueprint"_id});
    from_import(ns, "pydantic", {"BaseModel"_id, "Field"_id});
    from_import(ns, "velmora.db.userdata", {"MixTable"_id});
    from_import(ns, "velmora.quillet.mixes", {"MixesPlugin"_id});
    from_import(ns, "velmora.store.homepage", {"HomepageStore"_id});

    Ref bp_tag = call_kw<"name", "description">(ns.global("Tag"_id), {}, "Mixes Plugin"_id, "Mixes plugin hehe"_id);
    ok(PyDict_SetItem(ns.globals, "bp_tag"_id, bp_tag));

    Ref blueprint_class = ns.global("APIBlueprint"_id);
    Ref import_name = ns.global("__name__"_id);
    Ref abp_tags = new_list();
    append(abp_tags, ns.global("bp_tag"_id));
    Ref api = call_kw<"url_prefix", "abp_tags">(blueprint_class, {"mixesplugin"_id, import_name},
                                                "/plugins/mixes"_id, abp_tags);
    ok(PyDict_SetItem(ns.globals, "api"_id, api));

    {
        ClassStatement statement(ns, "GetMixesBody", {ns.global("BaseModel"_id)});
        statement.begin_annotations();
        // mixtype: Literal["artists", "tracks"] = Field(description="The type of mix")
        field(statement, "mixtype"_id, "The type of mix"_id);
        Ref literal = statement.lookup("Literal"_id);
        statement.annotate("mixtype"_id, getitem(literal, new_pair("artists"_id, "tracks"_id)));
        statement.create();
    }
    route(ns, "get"_id, "/<mixtype>"_id, "get_artist_mixes", "path", "GetMixesBody"_id,
          body_of<get_artist_mixes>);

    {
        ClassStatement statement(ns, "MixQuery", {ns.global("BaseModel"_id)});
        statement.begin_annotations();
        str_field(statement, "mixid"_id, "The mix id"_id);
        str_field(statement, "sourcehash"_id, "The sourcehash of the mix"_id);
        statement.create();
    }
    route(ns, "get"_id, "/"_id, "get_mix", "query", "MixQuery"_id, body_of<get_mix>);

    {
        ClassStatement statement(ns, "SaveMixRequest", {ns.global("BaseModel"_id)});
        statement.begin_annotations();
        str_field(statement, "mixid"_id, "The id of the mix"_id);
        str_field(statement, "type"_id, "The type of mix"_id);
        str_field(statement, "sourcehash"_id, "The sourcehash of the mix"_id);
        statement.create();
    }
    route(ns, "post"_id, "/save"_id, "save_mix", "body", "SaveMixRequest"_id, body_of<save_mix>);
}

}  // namespace

PYRT_MODULE(brevin, module_body)
