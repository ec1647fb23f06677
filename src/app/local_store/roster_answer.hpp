// The answer of the roster command: the rows of the user's roster as the home node reports them
// (the bytes of the "roster.list" result, a JSON array of objects), one JSON object per row.
#pragma once

#include <vector>

#include "base/bytes.hpp"
#include "base/json_fwd.hpp"

namespace app::local_store {

// One roster entry: its members by name, each with its JSON value. Always a JSON object.
using RosterRow = base::Json;

// The rows of a "roster.list" result. Anything but a JSON array of objects (bytes that are no
// JSON, another kind of value, one element that is no object) gives no rows at all.
std::vector<RosterRow> read_roster_rows(base::ByteView result);

// roster_list's answer: a JSON array with one object per row, in row order, members and values
// unchanged.
base::Json roster_answer(const std::vector<RosterRow>& rows);

}  // namespace app::local_store
