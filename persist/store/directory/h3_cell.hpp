// The few H3 cell-index operations the directory needs: reading a cell written in hexadecimal,
// its resolution, its ancestor at a coarser resolution, and whether one cell lies inside another. A 64-bit H3
// cell index holds, from the top: one reserved zero bit, a 4-bit mode (1 for a cell), three reserved zero
// bits, a 4-bit resolution, a 7-bit base cell (0..121) and fifteen 3-bit digits, of which those past the
// resolution are 7.
//
// Invariants: `parse_h3_cell` accepts only valid cells (digits in use 0..6, unused digits 7, no
// deleted sub-sequence under a pentagon base cell). Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morva::persist::store {

// A cell index from hex text (either case, an optional leading '+'), or none when the text is
// not a valid H3 cell.
[[nodiscard]] std::optional<std::uint64_t> parse_h3_cell(std::string_view text);

[[nodiscard]] int h3_resolution(std::uint64_t cell);

// The ancestor at `resolution` (resolution field set to it, finer digits set to 7); the cell
// itself when `resolution` equals its own. Requires resolution <= h3_resolution(cell).
[[nodiscard]] std::uint64_t h3_parent(std::uint64_t cell, int resolution);

// True when `inner` is `outer` or lies inside it (a coarser cell never lies inside a finer one).
[[nodiscard]] bool h3_cell_contains(std::uint64_t outer, std::uint64_t inner);

// The same on hex texts; false unless both are valid H3 cells.
[[nodiscard]] bool cell_contained_in(std::string_view cell, std::string_view constraint);

}  // namespace morva::persist::store
