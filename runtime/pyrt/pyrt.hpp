// The runtime the three modules share, compiled into each of them.
#pragma once

#include "except.hpp"
#include "function.hpp"
#include "imports.hpp"
#include "klass.hpp"
#include "module.hpp"
#include "names.hpp"
#include "ops.hpp"
#include "periodic.hpp"
#include "ref.hpp"
