/* table_compile_check.cpp - compiled by check_table_compile.sh only, once per case: an object's table of
 * members that is complete (TABLE_COMPLETE), one entry short (TABLE_SHORT) or has two members swapped
 * (TABLE_MISORDERED). Only the complete one may compile. */
#include "qmcProtocol.h"

namespace
{

using qmc::Create;

constexpr qmcParam member(paramType type, const char *name)
{
    return {type, name, {.integer = 0}, 0};
}

[[maybe_unused]] const qmc::Table<Create> kTable = qmc::makeTable<Create>({
#if defined(TABLE_MISORDERED)
    {Create::bundle, member(STRING, "bundle")}, {Create::containerId, member(STRING, "containerId")},
#else
    {Create::containerId, member(STRING, "containerId")}, {Create::bundle, member(STRING, "bundle")},
#endif
#if !defined(TABLE_SHORT)
        {Create::option, member(INTEGER, "option")},
#endif
});

} // namespace
