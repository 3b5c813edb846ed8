/*
 * Recovers one input file. stage_source checks the extension and opens the file as a regular file.
 * It recognises the content from a first window of bytes, reads the whole file under a size cap
 * into a per-thread buffer that is reused, and parses it with the template or form-data reader. It
 * then classifies and optionally masks sensitive fields and stages the exports. publish_source
 * publishes those through a Publisher and adds notes about record PDFs and decoded attachments.
 * recover_source runs the two in sequence with a fresh Publisher.
 */
#include "run/recover.hpp"

#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "export/export_source.hpp"
#include "publish/atomic.hpp"
#include "read/discovery.hpp"
#include "read/formdata_reader.hpp"
#include "read/sensitive.hpp"
#include "read/template_reader.hpp"

namespace qm {

namespace {

// A read buffer kept for the thread's next source up to this size, so that reading one source
// after another does not fault in fresh memory each time.
constexpr std::size_t kKeptReadBytes = std::size_t{16} << 20;

// The thread's read buffer, emptied; see kKeptReadBytes.
std::string& read_buffer() {
    // thread_local, so parallel threads never share a buffer; it is cleared on every call.
    thread_local std::string buffer;
    buffer.clear();
    // Example: after a 40 MiB source the capacity is above 16 MiB and release is requested; after
    // an 8 MiB source the capacity is kept.
    if (buffer.capacity() > kKeptReadBytes) buffer.shrink_to_fit();
    return buffer;
}

// Reads up to `limit` bytes from the start of `file` into `bytes` (emptied first); fewer only at
// the end of the file.
Result<void> read_at_most(const RegularFile& file, const std::filesystem::path& path,
                          std::uint64_t limit, std::string& bytes) {
    bytes.clear();
    // Always reads from offset 0, so the whole-file read in stage_source starts again from the
    // beginning rather than continuing after the first window.
    if (auto read = read_fd(file.fd.get(), 0, limit, bytes); !read)
        return fail_read(path, read.error());
    return {};
}

// The form note for one sensitive-looking field, naming its category and the classifier's reason.
std::string finding_note(const SensitiveFinding& finding) {
    return "Field '" + finding.name + "' (" + finding.path + ") looks like it holds a " +
           std::string(sensitive_category_text(finding.category)) + " \xE2\x80\x94 " +
           finding.reason;
}

}  // namespace

// Checks in order: the "MSCF" signature, then a UTF-16 byte-order mark in either byte order, then
// the first significant byte. Example: bytes EF BB BF 20 0A followed by '<' give FormData, and "
// {" gives Unrecognised. Empty or whitespace-only input is Unrecognised.
Recognised recognise_content(std::span<const std::uint8_t> first) {
    if (first.size() >= 4 && first[0] == 'M' && first[1] == 'S' && first[2] == 'C' &&
        first[3] == 'F') {
        return Recognised::Template;
    }
    if (first.size() >= 2 &&
        ((first[0] == 0xFF && first[1] == 0xFE) || (first[0] == 0xFE && first[1] == 0xFF))) {
        return Recognised::FormData;
    }
    std::size_t pos = 0;
    // The UTF-8 byte-order mark is skipped only at the very start; one that appears later is
    // treated as a significant byte.
    if (first.size() >= 3 && first[0] == 0xEF && first[1] == 0xBB && first[2] == 0xBF) pos = 3;
    for (; pos < first.size(); ++pos) {
        const std::uint8_t b = first[pos];
        if (b == 0x09 || b == 0x0A || b == 0x0D || b == 0x20) continue;
        return b == '<' ? Recognised::FormData : Recognised::Unrecognised;
    }
    return Recognised::Unrecognised;
}

Result<StagedSource> stage_source(const std::filesystem::path& source,
                                  const std::filesystem::path& output_folder,
                                  const std::string& stem, bool mask_sensitive) {
    const std::string shown = path_text(source);
    const auto extension = lowercase_extension(source);
    // A missing extension fails the same way as a wrong one, before the file is opened.
    if (!extension || (*extension != "xsn" && *extension != "xml")) {
        return fail(ErrorKind::NotInfoPath,
                    shown + " is not an InfoPath .xsn template or .xml form-data file");
    }

    // Read-only, never blocking (a FIFO given as the input must not hang the run); the descriptor
    // that is measured is the one that is read, so the size cap cannot be sidestepped.
    const auto file = open_regular_file(source, LinkPolicy::Follow, FolderIs::NotRegular);
    if (!file) return fail_read(source, file.error());
    struct stat st;

    // bytes aliases the thread's buffer, so both reads below and the parse all use the same
    // storage.
    std::string& bytes = read_buffer();
    // Emptied again whichever way this returns, so that no source's bytes stay behind.
    struct EmptyAfter {
        // Calls read_buffer only to clear it, on every return path, errors included.
        ~EmptyAfter() { read_buffer(); }
    } empty_after;
    // Only kFirstBytesWindow bytes (65536) are read before recognition, so a file that is not
    // InfoPath is rejected without reading the rest.
    if (auto first = read_at_most(*file, source, kFirstBytesWindow, bytes); !first) {
        return std::unexpected(first.error());
    }
    const Recognised kind = recognise_content(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (kind == Recognised::Unrecognised) {
        return fail(ErrorKind::NotInfoPath,
                    "unrecognized container (expected an .xsn CAB archive starting with MSCF, or "
                    "an XML form-data instance); extension was " +
                        *extension);
    }

    const auto too_big = [](std::uint64_t length) {
        return fail(ErrorKind::Unsafe, "input file is " + decimal(length) + " bytes, beyond the " +
                                           decimal(kInputSizeLimit) + " byte safety cap");
    };
    // Measured on the same descriptor that is then read, after recognition has passed.
    if (::fstat(file->fd.get(), &st) != 0) return fail_read(source, last_system_error());
    if (static_cast<std::uint64_t>(st.st_size) > kInputSizeLimit)
        return too_big(static_cast<std::uint64_t>(st.st_size));
    // Reading one byte past the cap is how a file that grew after fstat is caught: a file of
    // 67108864 bytes at fstat that has since grown yields 67108865 bytes here.
    if (auto whole = read_at_most(*file, source, kInputSizeLimit + 1, bytes); !whole) {
        return std::unexpected(whole.error());
    }
    if (bytes.size() > kInputSizeLimit) {  // grew while being read
        // Reports the larger of a fresh fstat size and the bytes read; if fstat fails, the byte
        // count alone is used.
        const std::uint64_t now = ::fstat(file->fd.get(), &st) == 0
                                      ? static_cast<std::uint64_t>(st.st_size)
                                      : bytes.size();
        return too_big(std::max<std::uint64_t>(now, bytes.size()));
    }

    // The template reader takes the bytes as a span, while the form-data reader takes the string.
    auto contents = kind == Recognised::Template
                        ? read_template(std::span(
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
                        : read_form_data(bytes);
    // Emptied as soon as parsing is done, so the source's bytes are not held through
    // classification and staging.
    read_buffer();
    if (!contents) return std::unexpected(contents.error());
    FormContents& form = *contents;
    // Rejected only when fields, records and views are all empty; any one of them is enough to go
    // on.
    if (form.fields.empty() && form.records.empty() && form.views.empty()) {
        const char* what =
            kind == Recognised::Template ? ".xsn template" : ".xml form-data instance";
        return fail(ErrorKind::NotInfoPath, shown + " was read as a genuine InfoPath " + what +
                                                ", but no field definitions, records, or views "
                                                "could be recovered from it. Nothing was written; "
                                                "your original file is untouched.");
    }

    const auto findings = classify_sensitive_fields(form.fields);
    // masked is 0 when masking is off. The summary limitation is appended even when there are no
    // findings.
    const std::uint64_t masked = mask_sensitive ? apply_masking(form.records, findings) : 0;
    for (const auto& finding : findings) form.notes.push_back(finding_note(finding));
    form.limitations.push_back(sensitive_summary(findings, mask_sensitive, masked));

    StagedSource staged;
    // Staged from the form after masking, so the exports see the masked values.
    staged.exports = stage_exports(stem, output_folder, form, source);
    staged.input_kind = kind == Recognised::Template ? InputKind::Template : InputKind::FormData;
    staged.contents = std::move(form);
    return staged;
}

Result<RecoveredSource> publish_source(Publisher& publisher, StagedSource&& staged,
                                       const std::filesystem::path& source,
                                       std::uint64_t earliest_pdf_time,
                                       std::uint64_t& pdf_time_used) {
    FormContents& form = staged.contents;
    // Copied because staged.exports is moved away on the next line.
    const std::string stem = staged.exports.stem;
    auto exports = publish_exports(publisher, std::move(staged.exports), form, source,
                                   earliest_pdf_time, pdf_time_used);
    if (!exports) return std::unexpected(exports.error());

    RecoveredSource out;
    // The PDF count comes from the number of records, not from what publish_exports reports.
    const std::uint64_t pdfs = form.records.size();
    if (pdfs > 0) {
        form.notes.push_back("Wrote " + decimal(pdfs) +
                             " archival PDF(s) \xE2\x80\x94 one per recovered record, "
                             "with a recovery-metadata footer.");
    }
    // Only AttachmentDecoded outcomes become attachment records; every other outcome is skipped
    // here.
    for (const auto& outcome : exports->attachments) {
        if (const auto* decoded = std::get_if<AttachmentDecoded>(&outcome)) {
            out.attachments.push_back(AttachmentRecord{decoded->record, decoded->field_path,
                                                       decoded->file_name, decoded->exported_file,
                                                       decoded->size_bytes, decoded->sha256});
        }
    }
    if (!out.attachments.empty()) {
        form.notes.push_back("Decoded " +
                             decimal(static_cast<std::uint64_t>(out.attachments.size())) +
                             " file attachment(s) to real file(s) under " + stem +
                             "-attachments/, each with a SHA-256 digest.");
    }
    out.contents = std::move(form);
    out.outputs = std::move(exports->outputs);
    out.input_kind = staged.input_kind;
    return out;
}

// Each call uses its own Publisher and an earliest PDF time of 0, and discards the PDF time that
// was used.
Result<RecoveredSource> recover_source(const std::filesystem::path& source,
                                       const std::filesystem::path& output_folder,
                                       const std::string& stem, bool mask_sensitive) {
    auto staged = stage_source(source, output_folder, stem, mask_sensitive);
    if (!staged) return std::unexpected(staged.error());
    std::uint64_t pdf_time = 0;
    Publisher publisher;
    return publish_source(publisher, std::move(*staged), source, 0, pdf_time);
}

}  // namespace qm
