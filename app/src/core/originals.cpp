/*
 * Judges what a run's own data shows about the originals and turns that into user text.
 * report_flags_a_source reads the run report's per-file flags, and originals_state combines them
 * with the before and after digests. originals_sentence then phrases the state for the shell, and
 * originals_warning for the command line.
 */
#include "core/originals.hpp"

#include <nlohmann/json.hpp>

#include "core/run_wrapper.hpp"
#include "core/whole_json.hpp"

namespace qm::app {

namespace {

constexpr std::string_view kReadOnly = "Quillmark opened them read-only and wrote nothing to them.";

}  // namespace

// Checks run in order, so earlier cases win: nothing listed gives NotChecked even when a source is
// flagged, and a flagged source gives Changed even when nothing was hashed.
OriginalsState originals_state(const IntegrityCheck& integrity,
                               std::optional<bool> source_flagged) {
    if (integrity.files_listed == 0) return OriginalsState::NotChecked;
    if (integrity.before != integrity.after || source_flagged == true)
        return OriginalsState::Changed;
    if (integrity.files_hashed == 0) return OriginalsState::NoneHashed;
    // An unreadable report (no value) reaches here because it is not true, and !source_flagged
    // then gives Unconfirmed. With 3 files hashed, verified, and no value for the flag, the result
    // is Unconfirmed, so Untouched needs the flag to be false.
    if (!integrity.verified || !source_flagged) return OriginalsState::Unconfirmed;
    return OriginalsState::Untouched;
}

std::optional<bool> report_flags_a_source(const std::string& report_json) {
    const auto doc = parse_whole_json(report_json);
    if (!doc.is_object()) return std::nullopt;
    const auto files = doc.find("files");
    if (files == doc.end() || !files->is_array()) return std::nullopt;
    // Non-object entries are skipped, and a flag that is missing or not a boolean counts as unset;
    // one true flag settles the answer.
    for (const auto& entry : *files) {
        if (!entry.is_object()) continue;
        const auto flag = entry.find("source_modified");
        if (flag != entry.end() && flag->is_boolean() && flag->get<bool>()) return true;
    }
    return false;
}

std::string originals_sentence(OriginalsState state, bool report_says_why) {
    switch (state) {
    case OriginalsState::Untouched: return "Your originals are untouched.";
    case OriginalsState::Changed:
        return "The SHA-256 digests of your originals taken before and after this run differ, so "
               "it cannot show that they are unchanged; " +
               std::string(kReadOnly);
    case OriginalsState::Unconfirmed:
        return "This run could not check every original before and after it, so it cannot show "
               "that they are unchanged; " +
               std::string(kReadOnly);
    case OriginalsState::NoneHashed: {
        std::string sentence = "No original could be hashed in this run";
        if (report_says_why) sentence += " (the report says why)";
        sentence += ", so it cannot show that they are unchanged; ";
        sentence += kReadOnly;
        return sentence;
    }
    case OriginalsState::NotChecked:
        return "Quillmark opened your originals read-only and wrote nothing to them.";
    }
    // Reached only for a value outside the enum.
    return "Quillmark opened your originals read-only and wrote nothing to them.";
}

std::optional<std::string> originals_warning(OriginalsState state,
                                             const std::optional<std::string>& report_file,
                                             bool report_says_why) {
    std::string line;
    switch (state) {
    case OriginalsState::Untouched:
    // Both states give no warning: the first needs none, and the second has no digest to speak of.
    case OriginalsState::NotChecked: return std::nullopt;
    case OriginalsState::Changed:
        line =
            "warning: the originals changed while this run read them, so it cannot show that "
            "they were left unchanged";
        break;
    case OriginalsState::Unconfirmed:
        line =
            "warning: this run could not check every original before and after it, so it "
            "cannot show that they were left unchanged";
        break;
    case OriginalsState::NoneHashed:
        line =
            "warning: no original could be hashed in this run, so it cannot show that they were "
            "left unchanged";
        if (report_file && report_says_why)
            line += "; the report file " + *report_file + " says why";
        line += ".";
        // Returns early, since no digests were taken to point the reader to.
        return line;
    }
    // Changed and Unconfirmed end here, pointing to the report file only when one was named.
    return line + (report_file ? "; the digests taken before and after are in the report file " +
                                     *report_file + "."
                               : ".");
}

}  // namespace qm::app
