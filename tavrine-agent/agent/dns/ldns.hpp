// libldns for C++ sources: its header defines `bool`, `true` and `false` as macros unless the
// standard boolean header came first, which would quietly turn `true` into an int here.
#pragma once

// clang-format off
#include <stdbool.h>  // NOLINT: must precede ldns
#include <ldns/ldns.h>
// clang-format on
