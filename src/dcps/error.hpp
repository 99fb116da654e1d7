#pragma once
// The one error type of every DCPS operation (runtime, services, entities),
// plus the two failure types of the sample types' encode and decode.
//
// A DdsError is a value: operations return std::expected<T, DdsError>. Each
// variant carries at most one text naming the failing step. Those texts are
// constants of the program (string literals): the error only refers to them,
// so copying an error never allocates. The one exception is WireError, whose
// message is composed at run time and owned by the error.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kaldrin::dcps {

class DdsError {
public:
    // Variant index, in the order of the DDS return codes they stand for.
    enum class Kind : std::uint8_t {
        BadParameter = 0,
        PreconditionNotMet = 1,
        WireError = 2,
        InconsistentPolicy = 3,
        TransportError = 4,
        OutOfResources = 5,
        Timeout = 6,
        Unsupported = 7,
        NotAllowedBySecurity = 8,
        IllegalOperation = 9,
        ImmutablePolicy = 10,
        AlreadyDeleted = 11,
        NoData = 12,
        Other = 13,
        NotEnabled = 14,
    };

    // Constructors, one per variant. Every std::string_view argument must
    // refer to storage that lives as long as the program (a string literal or
    // a static table entry); it is kept by reference.
    static DdsError bad_parameter(std::string_view what) noexcept { return {Kind::BadParameter, what}; }
    static DdsError precondition_not_met(std::string_view reason) noexcept {
        return {Kind::PreconditionNotMet, reason};
    }
    static DdsError wire_error(std::string message) { return DdsError(std::move(message)); }
    static DdsError inconsistent_policy(std::string_view what) noexcept { return {Kind::InconsistentPolicy, what}; }
    static DdsError transport_error(std::string_view label) noexcept { return {Kind::TransportError, label}; }
    static DdsError out_of_resources(std::string_view what) noexcept { return {Kind::OutOfResources, what}; }
    static DdsError timeout() noexcept { return {Kind::Timeout, {}}; }
    static DdsError unsupported(std::string_view feature) noexcept { return {Kind::Unsupported, feature}; }
    static DdsError not_allowed_by_security(std::string_view what) noexcept {
        return {Kind::NotAllowedBySecurity, what};
    }
    static DdsError illegal_operation(std::string_view what) noexcept { return {Kind::IllegalOperation, what}; }
    static DdsError immutable_policy(std::string_view policy) noexcept { return {Kind::ImmutablePolicy, policy}; }
    static DdsError already_deleted() noexcept { return {Kind::AlreadyDeleted, {}}; }
    static DdsError no_data() noexcept { return {Kind::NoData, {}}; }
    static DdsError other(std::string_view reason) noexcept { return {Kind::Other, reason}; }
    static DdsError not_enabled() noexcept { return {Kind::NotEnabled, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The variant index, 0 to 14.
    unsigned index() const noexcept { return static_cast<unsigned>(kind_); }
    bool is(Kind k) const noexcept { return kind_ == k; }

    // Whether the variant carries a text (all but Timeout, AlreadyDeleted,
    // NoData and NotEnabled).
    bool has_text() const noexcept { return has_payload(kind_); }
    // The variant's text (the fixed text, or WireError's owned message); empty
    // for the variants without payload. Valid while this error lives.
    std::string_view text() const noexcept;

    // "BadParameter", "Timeout", ...
    static const char* kind_name(Kind k) noexcept;
    const char* name() const noexcept { return kind_name(kind_); }
    // Name of the payload field ("what", "reason", "message", "label",
    // "feature", "policy"), or nullptr for the variants without payload.
    static const char* field_name(Kind k) noexcept;
    static bool has_payload(Kind k) noexcept;

    // The text form shown to people and handed to applications, e.g.
    //   BadParameter { what: "topic name" }     Timeout
    // The text is written between double quotes with escapes (see
    // append_quoted_debug).
    std::string to_string() const;

    friend bool operator==(const DdsError& a, const DdsError& b) noexcept {
        return a.kind_ == b.kind_ && a.text() == b.text();
    }

private:
    DdsError(Kind k, std::string_view fixed) noexcept : kind_(k), text_(fixed) {}
    explicit DdsError(std::string owned) : kind_(Kind::WireError), text_(std::move(owned)) {}

    Kind kind_;
    // Fixed texts are referenced, WireError's message is owned.
    std::variant<std::string_view, std::string> text_;
};

std::ostream& operator<<(std::ostream& os, const DdsError& e);

// The result type of DCPS operations.
template <typename T>
using DdsResult = std::expected<T, DdsError>;

// A sample that cannot be serialized. Holds one fixed text (kept by
// reference, like DdsError's fixed texts), e.g. "ShapeType.color encoding".
struct EncodeError {
    std::string_view text;

    // "encode error: " followed by the text.
    std::string to_string() const;
    friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

// Bytes that cannot be turned back into a sample, e.g. "ShapeType.x decoding".
struct DecodeError {
    std::string_view text;

    // "decode error: " followed by the text.
    std::string to_string() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

std::ostream& operator<<(std::ostream& os, const EncodeError& e);
std::ostream& operator<<(std::ostream& os, const DecodeError& e);

// Appends `text` to `out` between double quotes, escaped for diagnostics:
// '"' and '\' get a backslash; tab, CR, LF and NUL become \t \r \n \0; any
// other control character or non-printable character (format characters,
// separators other than the ASCII blank, surrogates, private-use and
// unassigned code points) becomes \u{hex}, lower-case hex without leading
// zeros. Everything else, the single quote, printable non-ASCII letters and
// combining marks included, is copied. Bytes that are not valid UTF-8 are
// shown as U+FFFD.
void append_quoted_debug(std::string& out, std::string_view text);

// Whether a Unicode scalar value is copied unchanged by append_quoted_debug
// (the quote, backslash and the named escapes aside).
bool shows_unescaped(char32_t cp) noexcept;

}  // namespace kaldrin::dcps
