#include "run/report_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm {

namespace {

// Bytes gathered in memory before they go to the file, and read back at a time.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// Lengths and numbers as base-128 digits, lowest first, the high bit marking that more follow.
void put_number(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void put_text(std::string& out, std::string_view text) {
    put_number(out, text.size());
    out.append(text);
}

void put_optional(std::string& out, const std::optional<std::string>& text) {
    out.push_back(text ? 1 : 0);
    if (text) put_text(out, *text);
}

void put_texts(std::string& out, const std::vector<std::string>& texts) {
    put_number(out, texts.size());
    for (const auto& text : texts) put_text(out, text);
}

std::string encode(const SourceReport& r) {
    std::string out;
    put_text(out, r.source_path.native());
    out.push_back(static_cast<char>(r.status));
    out.push_back(static_cast<char>(r.input_kind));
    put_optional(out, r.solution_name);
    put_number(out, r.fields_recovered);
    put_number(out, r.records_recovered);
    put_number(out, r.views_recovered);
    put_number(out, r.export_paths.size());
    for (const auto& path : r.export_paths) put_text(out, path.native());
    put_texts(out, r.integrity_notes);
    put_texts(out, r.limitations);
    put_number(out, r.attachments.size());
    for (const auto& a : r.attachments) {
        put_number(out, a.record);
        put_text(out, a.field_path);
        put_text(out, a.file_name);
        put_text(out, a.exported_file);
        put_number(out, a.size_bytes);
        put_text(out, a.sha256);
    }
    out.push_back(r.source_modified ? 1 : 0);
    put_optional(out, r.source_sha256_before);
    put_optional(out, r.source_sha256_after);
    put_optional(out, r.error);
    return out;
}

// Reads what `encode` wrote; any step past the end leaves `ok` false.
struct Reader {
    std::string_view bytes;
    bool ok = true;

    std::uint64_t number() {
        std::uint64_t value = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (bytes.empty()) break;
            const auto byte = static_cast<unsigned char>(bytes.front());
            bytes.remove_prefix(1);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        ok = false;
        return 0;
    }
    std::uint8_t byte() {
        if (bytes.empty()) {
            ok = false;
            return 0;
        }
        const auto value = static_cast<std::uint8_t>(bytes.front());
        bytes.remove_prefix(1);
        return value;
    }
    std::string text() {
        const std::uint64_t length = number();
        if (length > bytes.size()) {
            ok = false;
            return {};
        }
        std::string out(bytes.substr(0, length));
        bytes.remove_prefix(length);
        return out;
    }
    std::optional<std::string> optional() {
        if (byte() == 0) return std::nullopt;
        return text();
    }
    // A count of items that each take at least one byte, so that a damaged count cannot ask for
    // more room than the bytes could fill.
    std::size_t count() {
        const std::uint64_t n = number();
        if (n > bytes.size()) {
            ok = false;
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out(count());
        for (auto& text : out) text = this->text();
        return out;
    }
};

std::optional<SourceReport> decode(std::string_view bytes) {
    Reader in{bytes};
    SourceReport r;
    r.source_path = in.text();
    r.status = static_cast<SourceStatus>(in.byte());
    r.input_kind = static_cast<InputKind>(in.byte());
    r.solution_name = in.optional();
    r.fields_recovered = in.number();
    r.records_recovered = in.number();
    r.views_recovered = in.number();
    r.export_paths.resize(in.count());
    for (auto& path : r.export_paths) path = in.text();
    r.integrity_notes = in.texts();
    r.limitations = in.texts();
    r.attachments.resize(in.count());
    for (auto& a : r.attachments) {
        a.record = in.number();
        a.field_path = in.text();
        a.file_name = in.text();
        a.exported_file = in.text();
        a.size_bytes = in.number();
        a.sha256 = in.text();
    }
    r.source_modified = in.byte() != 0;
    r.source_sha256_before = in.optional();
    r.source_sha256_after = in.optional();
    r.error = in.optional();
    if (!in.ok || !in.bytes.empty()) return std::nullopt;
    if (static_cast<std::uint8_t>(r.status) >
            static_cast<std::uint8_t>(SourceStatus::Unsupported) ||
        static_cast<std::uint8_t>(r.input_kind) > static_cast<std::uint8_t>(InputKind::None))
        return std::nullopt;
    return r;
}

// Visits every whole record at the start of `bytes`. Returns the bytes used (a record cut short at
// the end waits for the next piece), or nothing when a record cannot be read back.
std::optional<std::size_t> visit_records(std::string_view bytes,
                                         const std::function<void(const SourceReport&)>& visit) {
    std::size_t used = 0;
    for (;;) {
        Reader in{bytes.substr(used)};
        const std::uint64_t length = in.number();
        if (!in.ok || length > in.bytes.size()) return used;
        const auto report = decode(in.bytes.substr(0, length));
        if (!report) return std::nullopt;
        used = bytes.size() - in.bytes.size() + length;
        visit(*report);
    }
}

}  // namespace

ReportLog::ReportLog(const std::filesystem::path& folder, Keep keep) : folder_(folder) {
    if (keep == Keep::Memory) return;
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) file_ = UniqueFd(fd);
}

void ReportLog::append(const SourceReport& report) {
    const std::string record = encode(report);
    put_number(tail_, record.size());
    tail_ += record;
    ++count_;
    if (!in_file() || tail_.size() < kPieceBytes) return;
    if (write_all(file_.get(), tail_)) {
        file_bytes_ += tail_.size();
        tail_.clear();
        return;
    }
    // What a failed write may have put in the file past `file_bytes_` is never read. The log goes
    // on in memory, which costs room but loses nothing.
    file_stopped_ = true;
}

void ReportLog::for_each(const std::function<void(const SourceReport&)>& visit) const {
    const auto damaged = [&] {
        fail(io_error("the run's list of sources could not be read back"));
    };
    // The file holds whole records only: it is written a whole tail at a time.
    std::string piece;
    for (std::uint64_t at = 0; at < file_bytes_;) {
        const std::size_t before = piece.size();
        const auto want = std::min<std::uint64_t>(kPieceBytes, file_bytes_ - at);
        if (auto read = read_fd(file_.get(), at, want, piece); !read) return fail(read.error());
        if (piece.size() == before)
            return fail(system_error(EIO));  // the file is shorter than written
        at += piece.size() - before;
        const auto used = visit_records(piece, visit);
        if (!used) return damaged();
        piece.erase(0, *used);
    }
    if (!piece.empty()) return damaged();
    const auto used = visit_records(tail_, visit);
    if (!used || *used != tail_.size()) return damaged();
}

std::optional<EngineError> ReportLog::failure() const {
    const std::lock_guard lock(failure_mutex_);
    if (!failure_) return std::nullopt;
    return EngineError::save(folder_, *failure_);
}

void ReportLog::fail(SystemError error) const {
    const std::lock_guard lock(failure_mutex_);
    if (!failure_) failure_ = std::move(error);
}

}  // namespace qm
