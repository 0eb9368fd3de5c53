// The mixes refresh job: every `hours` hours the host's job machinery runs
// it; one run builds the artist mixes, then the because-you-listened items,
// and reports a cloud failure instead of failing.
//
//     from velmora.crons.cron import CronJob
//     from velmora.quillet.cloud import CloudError
//     from velmora.quillet.recipes.artistmixes import ArtistMixes
//     from velmora.quillet.recipes.because import BecauseYouListened
//
//     class Mixes(CronJob):
//         name: str = "mixes"
//         hours: int = 12
//         def __init__(self): super().__init__()
//         def run(self): ...

#include <pyrt/pyrt.hpp>

namespace {

using namespace pyrt;

// def __init__(self):
//     super().__init__()
Ref init(const Function& fn, PyObject* self) {
    Ref cls = fn.free_variable(0);  // __class__
    super_method(fn.names().global("super"_id), cls, self, "__init__"_id)();
    return Ref::borrow(Py_None);
}

// def run(self):
//     try:
//         ArtistMixes()
//         BecauseYouListened()
//     except CloudError as e:
//         print("Failed to run mixes cron job")
//         print(e)
Ref run(const Function& fn, PyObject* /*self*/) {
    const Namespace ns = fn.names();
    try {
        call(ns.global("ArtistMixes"_id));
        call(ns.global("BecauseYouListened"_id));
    } catch (const Raised&) {
        Ref caught = take_raised_exception();
        HandlingException handling(caught);
        // CloudError is looked up only once something has been raised.
        if (!exception_matches(caught, ns.global("CloudError"_id))) reraise(std::move(caught));
        call(ns.builtin("print"_id), "Failed to run mixes cron job"_id);
        call(ns.builtin("print"_id), caught);
    }
    return Ref::borrow(Py_None);
}

void module_body(const Namespace& ns) {
    from_import(ns, "velmora.crons.cron", {"CronJob"_id});
    from_import(ns, "velmora.quillet.cloud", {"CloudError"_id});
    from_import(ns, "velmora.quillet.recipes.artistmixes", {"ArtistMixes"_id});
    from_import(ns, "velmora.quillet.recipes.because", {"BecauseYouListened"_id});

    ClassStatement statement(ns, "Mixes", {ns.global("CronJob"_id)}, /*needs_class_cell=*/true);
    statement.begin_annotations();
    statement.set("name"_id, "mixes"_id);
    statement.annotate("name"_id, ns.builtin("str"_id));
    statement.set("hours"_id, int_constant<12>());
    statement.annotate("hours"_id, ns.builtin("int"_id));
    Ref closure = ok(PyTuple_Pack(1, statement.cell()));
    statement.set("__init__"_id, make_function(ns, {.name = "__init__",
                                                    .qualname = "Mixes.__init__",
                                                    .parameters = {"self"},
                                                    .body = body_of<init>,
                                                    .closure = closure}));
    statement.set("run"_id, make_function(ns, {.name = "run",
                                               .qualname = "Mixes.run",
                                               .parameters = {"self"},
                                               .body = body_of<run>}));
    statement.create();
}

}  // namespace

PYRT_MODULE(tolland, module_body)
