// What a run's own data shows of the originals, and the one place where the shell's texts say it.
// A text may call the originals untouched only when the digests of every listed original were
// taken before and after the run and agree, and no source was flagged as modified by the run's own
// per-file check; otherwise it says what the data does show: where originals were listed but not
// one of them could be hashed, that none could; and where no digest was taken at all, only what the
// program did (it opened them read-only and wrote nothing to them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::app {

struct IntegrityCheck;

enum class OriginalsState : std::uint8_t {
    NotChecked,   // no digest was taken: nothing was listed, or the run stopped before hashing
    Untouched,    // every listed original hashed before and after, the digests agree, none flagged
    Changed,      // the digests before and after differ, or the run flagged a source as modified
    Unconfirmed,  // an original was not hashed both times, or the report's flags are unreadable
    NoneHashed,   // originals were listed, but not one could be hashed before the run
};

// The state that `integrity` shows. `source_flagged` is whether the run report flags a source as
// modified (`source_modified`), nothing when the report cannot be read.
OriginalsState originals_state(const IntegrityCheck& integrity, std::optional<bool> source_flagged);

// Whether the run report `report_json` flags a source as modified; nothing when it cannot be read
// as a run report (no array "files").
std::optional<bool> report_flags_a_source(const std::string& report_json);

// One sentence on the originals, for the end of a text: "Your originals are untouched." only for
// Untouched. `report_says_why` is whether a run report at hand lists why the originals could not be
// read; for NoneHashed the sentence then points to it.
std::string originals_sentence(OriginalsState state, bool report_says_why = false);

// The command line's warning line (without its line break) when the originals are not shown
// untouched although a digest was taken (Changed, Unconfirmed, NoneHashed); nothing otherwise.
// `report_file` names the file holding the digests and the run report, when one was written; for
// NoneHashed the line points to it only when `report_says_why` (the run report in it is readable).
std::optional<std::string> originals_warning(OriginalsState state,
                                             const std::optional<std::string>& report_file,
                                             bool report_says_why = false);

}  // namespace qm::app
