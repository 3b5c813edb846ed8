#include "read/formdata.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/name_index.hpp"
#include "base/text.hpp"
#include "read/encoding.hpp"
#include "read/xml_reader.hpp"

namespace qm {
namespace {

constexpr std::string_view kSolutionTarget = "mso-infoPathSolution";

// Every way flattening form data fails. describe() gives the text; the comment names what of
// `FlattenFailure` it shows.
enum class FlattenFault : std::uint8_t {
    TooLarge,            // the flattened form would pass the size bound
    TooDeep,             // elements nested past kMaxFormDepth
    NoLeafValues,        // the document holds no leaf value at all
    Parse,               // `xml`: the reader's failure
    Attribute,           // `xml`: the attribute iterator's failure
    AttributeUnescape,   // `xml`: the unescape failure
    CharacterReference,  // `xml`: the character reference's failure
    UnknownEntity,       // `name`: the entity name
    CutShort,            // `name`: the innermost open element; `at`: the file's size in bytes
};

struct FlattenFailure {
    FlattenFault fault = FlattenFault::Parse;
    XmlFailure xml;
    std::string name;
    std::uint64_t at = 0;
};

std::string describe(const FlattenFailure& f) {
    switch (f.fault) {
    case FlattenFault::TooLarge: return "form-data XML expands beyond a safe size when flattened";
    case FlattenFault::TooDeep: return "form-data XML is nested beyond a safe depth";
    case FlattenFault::NoLeafValues: return "form-data XML has no recoverable leaf values";
    case FlattenFault::Parse: return "form-data XML parse error: " + describe(f.xml);
    case FlattenFault::Attribute: return "attribute parse error: " + describe(f.xml);
    case FlattenFault::AttributeUnescape: return "attribute unescape error: " + describe(f.xml);
    case FlattenFault::CharacterReference: return "character reference error: " + describe(f.xml);
    case FlattenFault::UnknownEntity: return "unrecognised entity reference: &" + f.name + ";";
    case FlattenFault::CutShort:
        return "form-data XML ends at byte " + decimal(f.at) + " before element <" +
               lossy_utf8(f.name) + "> is closed; the file looks cut short";
    }
    std::unreachable();
}

// The engine error of a flattening failure: the bounds are Unsafe, the rest FormXml.
std::unexpected<EngineError> fail(FlattenFailure f) {
    const bool unsafe = f.fault == FlattenFault::TooLarge || f.fault == FlattenFault::TooDeep ||
                        f.fault == FlattenFault::NoLeafValues;
    return fail(unsafe ? ErrorKind::Unsafe : ErrorKind::FormXml, describe(f));
}
std::unexpected<EngineError> fail(FlattenFault fault) {
    return fail(FlattenFailure{fault, {}, {}, 0});
}
std::unexpected<EngineError> fail(FlattenFault fault, XmlFailure xml) {
    return fail(FlattenFailure{fault, std::move(xml), {}, 0});
}

// Appends the text of a reference in character data (its content between "&" and ";").
Result<void> resolve_reference(std::string& out, std::string_view content) {
    const auto resolved = append_reference(out, content);
    if (!resolved) return fail(FlattenFault::CharacterReference, resolved.error());
    if (!*resolved)
        return fail(FlattenFailure{FlattenFault::UnknownEntity, {}, std::string(content), 0});
    return {};
}

bool is_all_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            if (!is_white_space(c)) return false;
            ++pos;
        } else if (!is_white_space(next_code_point(text, pos))) {
            return false;
        }
    }
    return true;
}

// Large buffers that are filled front to back soon after they are reserved. Where the system
// offers transparent huge pages on request, asking for them turns one page fault per 4 KiB into
// one per 2 MiB; page faults were the largest single cost of flattening a big form. Only the
// whole 2 MiB blocks inside the buffer are advised, and a refusal changes nothing but speed.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
void advise_huge_pages(const void* data, std::size_t size_bytes) {
    if (size_bytes < kHugePage) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size_bytes) & ~(kHugePage - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A growing array of plain values for the logs below. Small arrays live on the heap; from
// kMappedFrom bytes on an array has pages of its own and grows by remapping them, so that growing
// neither copies nor touches what was already written. Its pages are advised for huge pages from
// 4 MiB on, or from the start when it was told it will grow large (a log of a large input): then
// even its first 2 MiB are not faulted in 4 KiB at a time.
constexpr std::size_t kMappedFrom = std::size_t{32} << 10;

template <class T>
class GrowBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit GrowBuffer(bool large = false) : large_(large) {}
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;
    ~GrowBuffer() { release(); }

    // Empties the buffer for another document, keeping its memory (already faulted in) unless it
    // holds more than `keep_bytes`; `large` as for the constructor.
    void reuse(bool large, std::size_t keep_bytes) {
        if (capacity_ * sizeof(T) > keep_bytes) release();
        size_ = 0;
        large_ = large;
    }

    std::size_t size() const { return size_; }
    const T* data() const { return data_; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    void resize_down(std::size_t n) { size_ = std::min(size_, n); }
    void push_back(const T& value) {
        if (size_ == capacity_) grow(1);
        data_[size_++] = value;
    }
    void append(const T* values, std::size_t n) {
        if (capacity_ - size_ < n) grow(n);
        if (n) std::memcpy(data_ + size_, values, n * sizeof(T));
        size_ += n;
    }

private:
    void release() {
        if (mapped_) {
            munmap(data_, capacity_ * sizeof(T));
            std::free(heap_block_);
        } else {
            std::free(data_);
        }
        data_ = nullptr;
        heap_block_ = nullptr;
        size_ = 0;
        capacity_ = 0;
        mapped_ = false;
    }

    void grow(std::size_t more) {
        std::size_t wanted = std::max({size_ + more, 2 * capacity_, std::size_t{4096} / sizeof(T)});
        if (wanted > (std::numeric_limits<std::size_t>::max() - kHugePage) / sizeof(T))
            throw std::bad_alloc();
        void* grown;
        if (wanted * sizeof(T) < kMappedFrom) {
            grown = std::realloc(data_, wanted * sizeof(T));
            if (!grown) throw std::bad_alloc();
        } else {
            // Whole huge pages, so that each grown array ends on a boundary.
            const std::size_t bytes = (wanted * sizeof(T) + kHugePage - 1) & ~(kHugePage - 1);
            wanted = bytes / sizeof(T);
            const bool huge = large_ || bytes >= 2 * kHugePage;
            if (mapped_) {
                grown = mremap(data_, capacity_ * sizeof(T), bytes, MREMAP_MAYMOVE);
                if (grown == MAP_FAILED) throw std::bad_alloc();
                if (huge) advise_huge_pages(grown, bytes);
            } else {
                grown = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
                if (grown == MAP_FAILED) throw std::bad_alloc();
                if (huge) advise_huge_pages(grown, bytes);
                if (size_) std::memcpy(grown, data_, size_ * sizeof(T));
                // The heap block is freed with the buffer, not now: freed in the middle of the
                // parse it merged into the top of the heap and let the heap shrink, only for the
                // record's strings to grow it again and fault its pages in anew on every parse.
                heap_block_ = data_;
                mapped_ = true;
            }
        }
        data_ = static_cast<T*>(grown);
        capacity_ = wanted;
    }

    T* data_ = nullptr;
    T* heap_block_ = nullptr;  // the last heap block, once the data has moved to pages of its own
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool large_ = false;
    bool mapped_ = false;
};

// One leaf while the document is read: its path in the path log and its value, either a view of
// the text (most values are) or a piece of the value log. The record's strings are made only at
// the end, once each, in a vector of the exact size; building them as the leaves came meant
// moving every string each time the leaf lists grew.
struct Leaf {
    std::uint64_t path_offset = 0;
    std::uint64_t path_size = 0;
    std::uint64_t value_offset = 0;  // in the text, or with kInValueLog in the value log
    std::uint64_t value_size = 0;
};
constexpr std::uint64_t kInValueLog = std::uint64_t{1} << 63;

// How many children of each local name an open element has started. Most elements have a few
// names, looked up in a short list; a hash index takes over for elements with many.
class ChildCounts {
public:
    std::uint64_t add(std::string_view name) {
        if (index_) return ++*index_->try_emplace(name, 0).first;
        for (auto& [seen, count] : list_)
            if (seen == name) return ++count;
        list_.emplace_back(name, 1);
        if (list_.size() > kListed) {
            index_ = std::make_unique<NameIndex<std::uint64_t>>();
            for (const auto& [seen, count] : list_) index_->try_emplace(seen, count);
            list_.clear();
        }
        return 1;
    }
    void reset() {
        list_.clear();  // keeps its capacity for the next element at this depth
        index_.reset();
    }

private:
    static constexpr std::size_t kListed = 8;
    std::vector<std::pair<std::string_view, std::uint64_t>> list_;
    std::unique_ptr<NameIndex<std::uint64_t>> index_;
};

// One open element. Its leaves are not kept here: all leaves of the document go to one list and
// the frame remembers where its children's began, so nothing is copied up the stack when an
// element closes. Nor is its text: an element without child elements has its own text held by
// the flattener (it is always the innermost open element), and the rare element with mixed
// content reads its content again from the input when it closes.
struct Frame {
    std::size_t path_mark = 0;      // length of the path before this element's segment
    std::size_t content_start = 0;  // input offset just after the start tag
    std::size_t leaf_mark = 0;      // start of its children's leaves in the leaf list
    bool has_element_child = false;
    bool has_text = false;  // own text holding something other than white space
    ChildCounts counts;
};

// Above this size a document's leaf and path logs are expected to grow past 2 MiB: a form holds
// a leaf for every few dozen bytes, and each leaf takes 32 bytes and its path.
constexpr std::size_t kLargeText = std::size_t{4} << 20;

// A log kept for the thread's next document up to this size: parsing one form after another
// then writes into memory that is already faulted in, instead of mapping and faulting in fresh
// pages for every document; a log grown beyond it by one large document is given back.
constexpr std::size_t kKeptLogBytes = std::size_t{8} << 20;

// The logs of one thread's documents, reused from one document to the next.
struct FlattenLogs {
    GrowBuffer<Leaf> leaves;
    GrowBuffer<Leaf> attribute_leaves;
    GrowBuffer<char> path_log;
    GrowBuffer<char> value_log;
    bool in_use = false;

    void begin(bool large) {
        leaves.reuse(large, kKeptLogBytes);
        attribute_leaves.reuse(large, kKeptLogBytes);
        path_log.reuse(large, kKeptLogBytes);
        value_log.reuse(false, kKeptLogBytes);
        in_use = true;
    }
    void end() {
        // A log grown past kKeptLogBytes is given back as soon as its document is done.
        for (auto* log : {&leaves, &attribute_leaves}) log->reuse(false, kKeptLogBytes);
        for (auto* log : {&path_log, &value_log}) log->reuse(false, kKeptLogBytes);
        in_use = false;
    }
};

FlattenLogs& thread_logs() {
    thread_local FlattenLogs logs;
    return logs;
}

class Flattener {
public:
    // `file_size`: the size of the file whose decoded text `text` is.
    Flattener(std::string_view text, std::uint64_t file_size, std::uint64_t max_bytes,
              FlattenLogs& logs)
        : text_(text),
          file_size_(file_size),
          max_bytes_(max_bytes),
          logs_(logs),
          leaves_(logs.leaves),
          attribute_leaves_(logs.attribute_leaves),
          path_log_(logs.path_log),
          value_log_(logs.value_log) {
        logs_.begin(text.size() >= kLargeText);
    }
    ~Flattener() { logs_.end(); }
    Flattener(const Flattener&) = delete;
    Flattener& operator=(const Flattener&) = delete;

    Result<FormRecord> run();
    std::uint64_t mixed_count() const { return mixed_; }

private:
    Result<void> open(const XmlEvent& tag, bool empty);
    Result<void> close(const XmlEvent& end_tag);
    Result<void> reference(std::string_view content);
    void add_text(std::string_view piece, bool in_input);
    void reset_own_text();
    Result<void> collect_attributes(const XmlEvent& tag);
    Result<void> subtree_text(const Frame& f, std::size_t end, std::string& out);
    Result<void> charge(std::uint64_t bytes);
    Result<void> add_leaf(GrowBuffer<Leaf>& list, std::string_view value, bool in_text);
    void append_record(FormRecord& record, const GrowBuffer<Leaf>& list, std::size_t count) const;
    Frame* top() { return depth_ ? &frames_[depth_ - 1] : nullptr; }
    std::unexpected<EngineError> cut_short(const XmlReader& reader) const;

    std::string_view text_;
    std::uint64_t file_size_;
    std::uint64_t max_bytes_;
    // Bytes of every leaf path and value built so far, and of the content that mixed elements
    // read again. Leaves that mixed content drops stay counted: they were built, and nested
    // mixed elements each read their whole content, so counting the work done bounds the time
    // as well as the memory.
    std::uint64_t used_bytes_ = 0;
    std::vector<Frame> frames_;  // frames_[0..depth_) are open; the rest wait for reuse
    std::size_t depth_ = 0;
    std::string path_;  // the path of the innermost open element
    FlattenLogs& logs_;
    GrowBuffer<Leaf>& leaves_;  // closed top-level elements' leaves, then those held by open ones
    GrowBuffer<Leaf>& attribute_leaves_;
    GrowBuffer<char>& path_log_;   // every leaf's path, one after the other
    GrowBuffer<char>& value_log_;  // leaf values that are not found as such in the text
    std::uint64_t mixed_ = 0;
    // The own text of the innermost open element while it has no child element: mostly a single
    // piece of the input (`solo_`), copied into `own_` only when a second piece follows.
    std::string_view solo_;
    std::string own_;
    bool own_used_ = false;
    std::string scratch_;
};

Result<void> Flattener::charge(std::uint64_t bytes) {
    if (bytes > max_bytes_ - used_bytes_) return fail(FlattenFault::TooLarge);
    used_bytes_ += bytes;
    return {};
}

// A leaf at the current path. `in_text`: `value` is a view of the text, so the leaf can view
// it too; other values are copied to the value log.
Result<void> Flattener::add_leaf(GrowBuffer<Leaf>& list, std::string_view value, bool in_text) {
    if (auto ok = charge(std::uint64_t{path_.size()} + value.size()); !ok) return ok;
    Leaf leaf;
    leaf.path_offset = path_log_.size();
    leaf.path_size = path_.size();
    leaf.value_size = value.size();
    if (value.empty()) {
        leaf.value_offset = 0;
    } else if (in_text) {
        leaf.value_offset = static_cast<std::uint64_t>(value.data() - text_.data());
    } else {
        leaf.value_offset = kInValueLog | value_log_.size();
        value_log_.append(value.data(), value.size());
    }
    path_log_.append(path_.data(), path_.size());
    list.push_back(leaf);
    return {};
}

// The first `count` leaves of `list` as the record's strings.
void Flattener::append_record(FormRecord& record, const GrowBuffer<Leaf>& list,
                              std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
        const Leaf& leaf = list[i];
        FieldValue& out = record.emplace_back();
        out.path.assign(path_log_.data() + leaf.path_offset, leaf.path_size);
        if (leaf.value_offset & kInValueLog) {
            out.value.assign(value_log_.data() + (leaf.value_offset & ~kInValueLog),
                             leaf.value_size);
        } else {
            out.value.assign(text_.substr(leaf.value_offset, leaf.value_size));
        }
    }
}

Result<void> Flattener::collect_attributes(const XmlEvent& tag) {
    XmlAttributes<false> attributes(text_, tag);
    for (;;) {
        auto attribute = attributes.next();
        if (!attribute) return fail(FlattenFault::Attribute, attribute.error());
        if (!*attribute) return {};
        const XmlAttribute& a = **attribute;
        // Namespace declarations and schema-instance attributes (such as the nil marker) are
        // markup.
        if (a.name == "xmlns" || a.name.starts_with("xmlns:") || a.name.starts_with("xsi:"))
            continue;
        // The text is valid UTF-8 throughout, so a value needs no decoding before it is unescaped;
        // a value without "&" is its own unescaped form and stays a view of the text.
        const bool plain = a.value.find('&') == std::string_view::npos;
        if (!plain) {
            scratch_.clear();
            if (auto ok = unescape_attribute(a.value, a.value_position, scratch_); !ok)
                return fail(FlattenFault::AttributeUnescape, ok.error());
        }
        const std::string_view local = local_name(a.name);
        const std::size_t element_path = path_.size();
        path_.push_back('@');
        path_.append(local);
        auto ok = plain ? add_leaf(attribute_leaves_, a.value, true)
                        : add_leaf(attribute_leaves_, scratch_, false);
        path_.resize(element_path);
        if (!ok) return ok;
    }
}

Result<void> Flattener::open(const XmlEvent& tag, bool empty) {
    if (!empty && depth_ == kMaxFormDepth) return fail(FlattenFault::TooDeep);
    const std::string_view name = local_name(tag.name);
    std::uint64_t repeat = 1;
    const std::size_t path_mark = path_.size();
    if (Frame* parent = top()) {
        if (!parent->has_element_child) {
            parent->has_element_child = true;
            reset_own_text();
        }
        repeat = parent->counts.add(name);
        path_.push_back('.');
    }
    path_.append(name);
    if (repeat > 1) {
        path_.push_back('[');
        path_.append(decimal(repeat));
        path_.push_back(']');
    }
    if (auto ok = collect_attributes(tag); !ok) return ok;
    if (empty) {
        auto ok = add_leaf(leaves_, {}, true);
        path_.resize(path_mark);
        return ok;
    }
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.path_mark = path_mark;
    f.content_start =
        tag.position + 1 + tag.name.size() + tag.content.size() + 1;  // "<", name, attributes, ">"
    f.leaf_mark = leaves_.size();
    f.has_element_child = false;
    f.has_text = false;
    f.counts.reset();
    return {};
}

// The text of an element's whole content (its own and its descendants', references resolved,
// comments and instructions left out), read again from the input up to its end tag at `end`.
Result<void> Flattener::subtree_text(const Frame& f, std::size_t end, std::string& out) {
    out.clear();
    XmlReader reader(text_.substr(0, end), f.content_start);
    for (;;) {
        auto event = reader.next();
        if (!event) return fail(FlattenFault::Parse, event.error());
        switch (event->kind) {
        case XmlEventKind::Text:
        case XmlEventKind::CData: out.append(event->content); break;
        case XmlEventKind::Reference: {
            // Read once already, so it resolves; `reference` does the same.
            if (auto ok = resolve_reference(out, event->content); !ok) return ok;
            break;
        }
        case XmlEventKind::EndOfInput: return {};
        default: break;
        }
    }
}

Result<void> Flattener::close(const XmlEvent& end_tag) {
    Frame* f = top();
    if (!f) return {};
    --depth_;
    if (!f->has_element_child) {
        auto ok = add_leaf(leaves_, trim_white_space(own_used_ ? std::string_view(own_) : solo_),
                           !own_used_);
        if (!ok) return ok;
    } else if (f->has_text) {
        // Mixed content: the element's whole visible text stands for it; its children's leaves
        // are dropped.
        ++mixed_;
        leaves_.resize_down(f->leaf_mark);
        if (auto ok = charge(end_tag.position - f->content_start); !ok) return ok;
        if (auto ok = subtree_text(*f, end_tag.position, scratch_); !ok) return ok;
        if (auto ok = add_leaf(leaves_, trim_white_space(scratch_), false); !ok) return ok;
    }
    path_.resize(f->path_mark);
    reset_own_text();
    return {};
}

void Flattener::reset_own_text() {
    solo_ = {};
    own_.clear();
    own_used_ = false;
}

// A piece of character data, CDATA or a resolved reference; `in_input` when it views the input
// (and so outlives the element).
void Flattener::add_text(std::string_view piece, bool in_input) {
    Frame* f = top();
    if (!f) return;  // text outside every element is dropped
    if (!f->has_text && !is_all_white_space(piece)) f->has_text = true;
    if (f->has_element_child || piece.empty()) return;
    if (own_used_) {
        own_.append(piece);
    } else if (solo_.empty() && in_input) {
        solo_ = piece;
    } else {
        own_.assign(solo_);
        own_.append(piece);
        own_used_ = true;
    }
}

Result<void> Flattener::reference(std::string_view content) {
    std::string piece;
    if (auto ok = resolve_reference(piece, content); !ok) return ok;
    add_text(piece, false);
    return {};
}

// A document that ends while elements are open has lost whatever they still held: it is refused
// as a whole, naming the innermost open element, rather than read as far as it goes.
std::unexpected<EngineError> Flattener::cut_short(const XmlReader& reader) const {
    return fail(FlattenFailure{
        FlattenFault::CutShort, {}, std::string(reader.open_elements().back()), file_size_});
}

Result<FormRecord> Flattener::run() {
    XmlReader reader(text_);
    for (;;) {
        auto event = reader.next();
        if (!event) {
            if (reader.failed_at_end() && !reader.open_elements().empty()) return cut_short(reader);
            return fail(FlattenFault::Parse, event.error());
        }
        // Each handler's result is tested where it is made: a Result<void> declared ahead of the
        // switch would be built (and its error storage cleared) for every event.
        switch (event->kind) {
        case XmlEventKind::StartTag:
        case XmlEventKind::EmptyTag:
            if (auto ok = open(*event, event->kind == XmlEventKind::EmptyTag); !ok)
                return std::unexpected(ok.error());
            break;
        case XmlEventKind::EndTag:
            if (auto ok = close(*event); !ok) return std::unexpected(ok.error());
            break;
        case XmlEventKind::Text:
        case XmlEventKind::CData: add_text(event->content, true); break;
        case XmlEventKind::Reference:
            if (auto ok = reference(event->content); !ok) return std::unexpected(ok.error());
            break;
        case XmlEventKind::Comment:
        case XmlEventKind::Declaration:
        case XmlEventKind::ProcessingInstruction:
        case XmlEventKind::DocType: break;
        case XmlEventKind::EndOfInput: {
            if (!reader.open_elements().empty()) return cut_short(reader);
            FormRecord record;
            record.reserve(leaves_.size() + attribute_leaves_.size());
            advise_huge_pages(record.data(), record.capacity() * sizeof(FieldValue));
            append_record(record, leaves_, leaves_.size());
            append_record(record, attribute_leaves_, attribute_leaves_.size());
            if (record.empty()) return fail(FlattenFault::NoLeafValues);
            return record;
        }
        }
    }
}

// The first pass: the solution instruction counts only before the first element. A reader
// failure ends the pass quietly; the second pass reports it.
void read_solution(std::string_view text, FormContents& contents) {
    XmlReader reader(text);
    for (;;) {
        const auto event = reader.next();
        if (!event) return;
        switch (event->kind) {
        case XmlEventKind::StartTag:
        case XmlEventKind::EmptyTag:
        case XmlEventKind::EndOfInput: return;
        case XmlEventKind::ProcessingInstruction: {
            const std::string content = lossy_utf8(event->content);
            if (trim_white_space_start(content).starts_with(kSolutionTarget)) {
                contents.solution_name = pi_attribute_value(content, "name");
                contents.solution_version = pi_attribute_value(content, "solutionVersion");
                return;
            }
            break;
        }
        default: break;
        }
    }
}

}  // namespace

std::optional<std::string> pi_attribute_value(std::string_view content, std::string_view name) {
    std::string pattern(name);
    pattern += "=\"";
    const std::size_t at = content.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + pattern.size();
    const std::size_t end = content.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(content.substr(start, end - start));
}

namespace detail {

Result<FormContents> parse_form_data(std::string_view bytes, std::uint64_t max_flattened_bytes) {
    const auto decoded = decode_form_bytes_in_place(bytes);
    if (!decoded) return std::unexpected(decoded.error());
    const std::string_view text = decoded->text(bytes);
    FormContents contents;
    read_solution(text, contents);
    // The thread's logs, unless a parse on this thread is already using them.
    FlattenLogs& shared = thread_logs();
    std::optional<FlattenLogs> own;
    FlattenLogs& logs = shared.in_use ? own.emplace() : shared;
    Flattener flattener(text, bytes.size(), max_flattened_bytes, logs);
    auto record = flattener.run();
    if (!record) return std::unexpected(record.error());
    contents.records.push_back(std::move(*record));
    if (decoded->xml.encoding != "utf-8" || decoded->xml.had_bom) {
        contents.notes.push_back("Form data was stored in " + decoded->xml.encoding +
                                 " and transcoded to UTF-8 for export (" +
                                 decimal(std::uint64_t{code_point_count(text)}) +
                                 " character(s)); no character was dropped.");
    }
    if (flattener.mixed_count() > 0) {
        contents.notes.push_back(
            "Reconstructed the full visible text of " + decimal(flattener.mixed_count()) +
            " rich-text / mixed-content field(s) by concatenating every inline text "
            "node in document order \xE2\x80\x94 surrounding words around inline "
            "formatting are preserved, not discarded.");
    }
    return contents;
}

}  // namespace detail

Result<FormContents> parse_form_data(std::string_view bytes) {
    return detail::parse_form_data(bytes, kMaxFlattenedBytes);
}

}  // namespace qm
