// Cabinet archives held in memory: the reader of their header, folder and file tables and data
// blocks (stored, MSZIP and LZX folders), and a template's member files taken out of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qm {

// One member file taken out of a template cabinet.
struct CabMember {
    std::string name;  // as stored (folder parts with "\" or "/"), invalid UTF-8 as U+FFFD
    std::vector<std::uint8_t> data;  // the whole content, at most kCabMemberCap bytes
};

// A member larger than this is refused (InfoPath's own members are far smaller).
inline constexpr std::uint64_t kCabMemberCap = 67108864;
// All members together may not expand beyond this. The member cap alone does not bound an archive:
// 65535 file entries may share one range, so a small cabinet could demand terabytes.
inline constexpr std::uint64_t kCabArchiveBudget = 268435456;

// Takes a whole template file. Returns its members: folder by folder in cabinet order, within a
// folder in file-table order; each carries the bytes of the first file-table entry of its name.
// Each folder is decoded once, front to back, however its members are laid out.
// Errors (the first failing member, in member order, names the error):
//   Cabinet "not a valid CAB: <message>" (header or tables), "cannot read CAB member <name>:
//   <message>" (its folder cannot be started, or fails before the member's bytes), "cannot
//   decompress CAB member <name>: <message>" (fails within them, or the folder's data ends before
//   the member does), "CAB archive contains no member files";
//   Unsafe "CAB member <name> exceeds the 67108864 byte safety cap" (kCabMemberCap), "CAB archive
//   expands beyond the 268435456 byte safety budget" (kCabArchiveBudget; each member counts its
//   stored size up to kCabMemberCap + 1, summed from the file table before anything is decoded).
Result<std::vector<CabMember>> read_cab_members(std::span<const std::uint8_t> cabinet);

// The data of the first member whose last name component (after the last "/" or "\") equals
// `wanted`, ignoring ASCII letter case; nothing when there is none.
std::optional<std::span<const std::uint8_t>> find_member(const std::vector<CabMember>& members,
                                                         std::string_view wanted);

// Whether the member's whole name ends with `suffix`, ignoring ASCII letter case.
bool member_has_suffix(const CabMember& member, std::string_view suffix);

}  // namespace qm
