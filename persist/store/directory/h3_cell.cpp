// H3 bit-layout reading. The pentagon base cells are those of the published H3 grid.
#include "persist/store/directory/h3_cell.hpp"

#include <array>
#include <charconv>

namespace morva::persist::store {
namespace {

// The shifts follow from the field widths below them: fifteen 3-bit digits fill bits 0 to 44, the
// base cell starts at 45, the resolution at 45 + 7 = 52, and the mode at 52 + 4 + 3 = 59.
constexpr int MODE_SHIFT = 59;
constexpr int RES_SHIFT = 52;
constexpr int BASE_CELL_SHIFT = 45;
constexpr std::uint64_t CELL_MODE = 1;
constexpr int MAX_RES = 15;
constexpr int BASE_CELLS = 122;
constexpr std::array<int, 12> PENTAGON_BASE_CELLS = {4, 14, 24, 38, 49, 58, 63, 72, 83, 97, 107, 117};

// Digit 1 is the coarsest and sits highest, at shift 42; digit 15 is at shift 0. `res` must be 1
// to 15, as 0 would read base cell bits.
int digit(std::uint64_t cell, int res) { return static_cast<int>((cell >> ((MAX_RES - res) * 3)) & 7); }

// `value` is not masked, so it must fit three bits or it would spill into the coarser digit.
std::uint64_t with_digit(std::uint64_t cell, int res, std::uint64_t value) {
  const int shift = (MAX_RES - res) * 3;
  return (cell & ~(std::uint64_t{7} << shift)) | (value << shift);
}

bool is_pentagon_base(int base_cell) {
  for (int p : PENTAGON_BASE_CELLS)
    if (p == base_cell) return true;
  return false;
}

}  // namespace

std::optional<std::uint64_t> parse_h3_cell(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t cell = 0;
  // from_chars refuses a sign, a "0x" prefix and a value past 64 bits; leading zeros are fine.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), cell, 16);
  // from_chars stops at the first character that is not hex and still reports success, so trailing
  // text shows only in `end`.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if ((cell >> 63) != 0 || ((cell >> MODE_SHIFT) & 0xf) != CELL_MODE || ((cell >> 56) & 7) != 0)
    return std::nullopt;
  // Four bits hold at most 15, so the resolution needs no range check, unlike the base cell.
  const int res = h3_resolution(cell);
  const int base_cell = static_cast<int>((cell >> BASE_CELL_SHIFT) & 0x7f);
  if (base_cell >= BASE_CELLS) return std::nullopt;
  for (int r = 1; r <= MAX_RES; ++r) {
    const int d = digit(cell, r);
    if (r <= res ? d == 7 : d != 7) return std::nullopt;
  }
  if (is_pentagon_base(base_cell)) {
    // Under a pentagon the first non-zero digit is never 1 (the deleted sub-sequence).
    for (int r = 1; r <= res; ++r) {
      // Digits 0, 0, 1 are refused, while 0, 2, 1 pass because the 2 ends the scan.
      const int d = digit(cell, r);
      if (d == 0) continue;
      if (d == 1) return std::nullopt;
      break;
    }
  }
  return cell;
}

int h3_resolution(std::uint64_t cell) { return static_cast<int>((cell >> RES_SHIFT) & 0xf); }

std::uint64_t h3_parent(std::uint64_t cell, int resolution) {
  std::uint64_t parent =
      (cell & ~(std::uint64_t{0xf} << RES_SHIFT)) | (static_cast<std::uint64_t>(resolution) << RES_SHIFT);
  for (int r = resolution + 1; r <= MAX_RES; ++r) parent = with_digit(parent, r, 7);
  return parent;
}

bool h3_cell_contains(std::uint64_t outer, std::uint64_t inner) {
  const int outer_resolution = h3_resolution(outer);
  // Also keeps h3_parent within its precondition.
  if (h3_resolution(inner) < outer_resolution) return false;
  // Comparing whole indexes works because a valid `outer` has 7 in every unused digit, just as
  // h3_parent leaves them.
  return h3_parent(inner, outer_resolution) == outer;
}

bool cell_contained_in(std::string_view cell, std::string_view constraint) {
  auto inner = parse_h3_cell(cell);
  auto outer = parse_h3_cell(constraint);
  return inner && outer && h3_cell_contains(*outer, *inner);
}

}  // namespace morva::persist::store
