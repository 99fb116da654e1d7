#pragma once
// XTypes type identifiers: the compact name of a type, either spelled out in
// place (primitive, string, plain sequence/array/map of other identifiers) or
// a reference by equivalence hash to a minimal or complete type object.
//
// API in short:
//   TypeIdentifier t;                                   // NoType
//   auto i32 = TypeIdentifier::primitive(PrimitiveKind::Int32);
//   auto h   = TypeIdentifier::minimal_hash(hash);
//   TypeIdentifier seq{TypeIdentifier::PlainSequenceSmall{{0xF1, 0}, 10, i32}};
//   if (auto* s = seq.get_if<TypeIdentifier::PlainSequenceSmall>()) use(s->element.get());
//   seq.form();  seq.discriminator();  seq.is_none();  seq.equivalence_hash();
//   copies are deep; == is structural; <=> is a total order (any fixed order).
//   t.encode_into(writer)                       -> std::expected<void, cdr::CdrEncodeError>
//   TypeIdentifier::decode_with_depth(reader, 0) -> std::expected<TypeIdentifier, cdr::CdrDecodeError>
// Callers outside this module always decode with depth 0; at most 16 nested
// identifiers (depths 0..15) are accepted, a deeper one fails with
// ValueOutOfRange{16, position}. The encoder has no nesting limit.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cdr/buffer.hpp"

namespace kaldrin::types {

// 14-byte equivalence hash of a minimal or complete type object. std::array
// of unsigned octets orders bytewise from the first byte, which is the order
// of the registry's maps and visited sets.
using EquivalenceHash = std::array<std::uint8_t, 14>;

// XTypes primitive type kinds; the value is the type-kind code, which is also
// the discriminator octet of a primitive identifier.
enum class PrimitiveKind : std::uint8_t {
    Boolean = 0x01,
    Byte = 0x02,
    Int8 = 0x0C,
    Int16 = 0x03,
    Int32 = 0x04,
    Int64 = 0x05,
    UInt8 = 0x0D,
    UInt16 = 0x06,
    UInt32 = 0x07,
    UInt64 = 0x08,
    Float32 = 0x09,
    Float64 = 0x0A,
    Float128 = 0x0B,
    Char8 = 0x10,
    Char16 = 0x11,
};

// The primitive kind of a type-kind code, or false when the code names no
// primitive (0x0E and 0x0F are not primitives).
bool primitive_kind_from_code(std::uint8_t code, PrimitiveKind& out) noexcept;
const char* to_string(PrimitiveKind kind) noexcept;

// Discriminator octets of the non-primitive forms.
namespace ti_octet {
inline constexpr std::uint8_t NO_TYPE = 0x00;
inline constexpr std::uint8_t STRING8_SMALL = 0x70;
inline constexpr std::uint8_t STRING8_LARGE = 0x71;
inline constexpr std::uint8_t STRING16_SMALL = 0x72;
inline constexpr std::uint8_t STRING16_LARGE = 0x73;
inline constexpr std::uint8_t PLAIN_SEQUENCE_SMALL = 0x80;
inline constexpr std::uint8_t PLAIN_SEQUENCE_LARGE = 0x81;
inline constexpr std::uint8_t PLAIN_ARRAY_SMALL = 0x90;
inline constexpr std::uint8_t PLAIN_ARRAY_LARGE = 0x91;
inline constexpr std::uint8_t PLAIN_MAP_SMALL = 0xA0;
inline constexpr std::uint8_t PLAIN_MAP_LARGE = 0xA1;
inline constexpr std::uint8_t STRONGLY_CONNECTED_COMPONENT = 0xB0;
inline constexpr std::uint8_t MINIMAL_HASH = 0xF1;
inline constexpr std::uint8_t COMPLETE_HASH = 0xF2;
}  // namespace ti_octet

// Deepest nesting level the decoder accepts (the outermost identifier is 0).
inline constexpr std::uint32_t MAX_TYPE_IDENTIFIER_DEPTH = 15;

inline constexpr const char* PLAIN_ARRAY_DIMENSIONS_TOO_LONG = "plain array dimensions length exceeds u32::MAX";
inline constexpr const char* SCC_INVALID = "SCC scc_length/scc_index invalid";

// An owned, deep-copied value on the heap: how an identifier holds the
// identifiers nested in it. Copy copies the value; == and <=> compare values.
// A default-constructed or moved-from Box allocates nothing and reads as a
// default T (for TypeIdentifier: NoType); the first mutable access creates it.
template <class T>
class Box {
public:
    Box() noexcept = default;
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
    Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
    Box(Box&& other) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
        return *this;
    }
    Box& operator=(Box&& other) noexcept = default;
    Box& operator=(T value) {
        p_ = std::make_unique<T>(std::move(value));
        return *this;
    }
    ~Box() = default;

    const T& get() const noexcept { return p_ ? *p_ : empty(); }
    T& get() {
        if (!p_) p_ = std::make_unique<T>();
        return *p_;
    }
    const T& operator*() const noexcept { return get(); }
    T& operator*() { return get(); }
    const T* operator->() const noexcept { return &get(); }
    T* operator->() { return &get(); }

    friend bool operator==(const Box& a, const Box& b) { return a.get() == b.get(); }
    friend std::strong_ordering operator<=>(const Box& a, const Box& b) { return a.get() <=> b.get(); }

private:
    static const T& empty() noexcept {
        static const T value{};
        return value;
    }
    std::unique_ptr<T> p_;
};

// Equivalence kind of the element and the element's collection flags; carried
// unchanged, never interpreted.
struct PlainCollectionHeader {
    std::uint8_t equiv_kind = 0;
    std::uint16_t element_flags = 0;
    friend bool operator==(const PlainCollectionHeader&, const PlainCollectionHeader&) = default;
    friend std::strong_ordering operator<=>(const PlainCollectionHeader&, const PlainCollectionHeader&) = default;
};

// The sixteen forms of an identifier, in declaration order.
enum class TypeIdentifierForm : std::uint8_t {
    NoType,
    Primitive,
    String8Small,
    String8Large,
    String16Small,
    String16Large,
    PlainSequenceSmall,
    PlainSequenceLarge,
    PlainArraySmall,
    PlainArrayLarge,
    PlainMapSmall,
    PlainMapLarge,
    StronglyConnectedComponent,
    MinimalHash,
    CompleteHash,
    Unknown,
};
const char* to_string(TypeIdentifierForm form) noexcept;

class TypeIdentifier {
public:
    struct NoType {
        friend bool operator==(const NoType&, const NoType&) = default;
        friend std::strong_ordering operator<=>(const NoType&, const NoType&) = default;
    };
    struct Primitive {
        PrimitiveKind kind = PrimitiveKind::Boolean;
        friend bool operator==(const Primitive&, const Primitive&) = default;
        friend std::strong_ordering operator<=>(const Primitive&, const Primitive&) = default;
    };
    struct String8Small {
        std::uint8_t bound = 0;
        friend bool operator==(const String8Small&, const String8Small&) = default;
        friend std::strong_ordering operator<=>(const String8Small&, const String8Small&) = default;
    };
    struct String8Large {
        std::uint32_t bound = 0;
        friend bool operator==(const String8Large&, const String8Large&) = default;
        friend std::strong_ordering operator<=>(const String8Large&, const String8Large&) = default;
    };
    struct String16Small {
        std::uint8_t bound = 0;
        friend bool operator==(const String16Small&, const String16Small&) = default;
        friend std::strong_ordering operator<=>(const String16Small&, const String16Small&) = default;
    };
    struct String16Large {
        std::uint32_t bound = 0;
        friend bool operator==(const String16Large&, const String16Large&) = default;
        friend std::strong_ordering operator<=>(const String16Large&, const String16Large&) = default;
    };
    struct PlainSequenceSmall {
        PlainCollectionHeader header;
        std::uint8_t bound = 0;
        Box<TypeIdentifier> element;
        friend bool operator==(const PlainSequenceSmall&, const PlainSequenceSmall&) = default;
        friend std::strong_ordering operator<=>(const PlainSequenceSmall&, const PlainSequenceSmall&) = default;
    };
    struct PlainSequenceLarge {
        PlainCollectionHeader header;
        std::uint32_t bound = 0;
        Box<TypeIdentifier> element;
        friend bool operator==(const PlainSequenceLarge&, const PlainSequenceLarge&) = default;
        friend std::strong_ordering operator<=>(const PlainSequenceLarge&, const PlainSequenceLarge&) = default;
    };
    struct PlainArraySmall {
        PlainCollectionHeader header;
        std::vector<std::uint8_t> dimensions;
        Box<TypeIdentifier> element;
        friend bool operator==(const PlainArraySmall&, const PlainArraySmall&) = default;
        friend std::strong_ordering operator<=>(const PlainArraySmall&, const PlainArraySmall&) = default;
    };
    struct PlainArrayLarge {
        PlainCollectionHeader header;
        std::vector<std::uint32_t> dimensions;
        Box<TypeIdentifier> element;
        friend bool operator==(const PlainArrayLarge&, const PlainArrayLarge&) = default;
        friend std::strong_ordering operator<=>(const PlainArrayLarge&, const PlainArrayLarge&) = default;
    };
    struct PlainMapSmall {
        PlainCollectionHeader header;
        std::uint8_t bound = 0;
        Box<TypeIdentifier> element;
        std::uint16_t key_flags = 0;
        Box<TypeIdentifier> key;
        friend bool operator==(const PlainMapSmall&, const PlainMapSmall&) = default;
        friend std::strong_ordering operator<=>(const PlainMapSmall&, const PlainMapSmall&) = default;
    };
    struct PlainMapLarge {
        PlainCollectionHeader header;
        std::uint32_t bound = 0;
        Box<TypeIdentifier> element;
        std::uint16_t key_flags = 0;
        Box<TypeIdentifier> key;
        friend bool operator==(const PlainMapLarge&, const PlainMapLarge&) = default;
        friend std::strong_ordering operator<=>(const PlainMapLarge&, const PlainMapLarge&) = default;
    };
    // Hash of the component (nothing records whether minimal or complete),
    // its size and this type's index in it. Any values decode; only
    // 0 <= scc_index < scc_length encodes.
    struct StronglyConnectedComponent {
        EquivalenceHash hash{};
        std::int32_t scc_length = 0;
        std::int32_t scc_index = 0;
        friend bool operator==(const StronglyConnectedComponent&, const StronglyConnectedComponent&) = default;
        friend std::strong_ordering operator<=>(const StronglyConnectedComponent&,
                                                const StronglyConnectedComponent&) = default;
    };
    struct MinimalHash {
        EquivalenceHash hash{};
        friend bool operator==(const MinimalHash&, const MinimalHash&) = default;
        friend std::strong_ordering operator<=>(const MinimalHash&, const MinimalHash&) = default;
    };
    struct CompleteHash {
        EquivalenceHash hash{};
        friend bool operator==(const CompleteHash&, const CompleteHash&) = default;
        friend std::strong_ordering operator<=>(const CompleteHash&, const CompleteHash&) = default;
    };
    // Any discriminator octet this system does not know; only the octet is
    // kept (nothing after it is consumed when decoding).
    struct Unknown {
        std::uint8_t octet = 0;
        friend bool operator==(const Unknown&, const Unknown&) = default;
        friend std::strong_ordering operator<=>(const Unknown&, const Unknown&) = default;
    };

    // Alternatives in the order of TypeIdentifierForm.
    using Value = std::variant<NoType, Primitive, String8Small, String8Large, String16Small, String16Large,
                               PlainSequenceSmall, PlainSequenceLarge, PlainArraySmall, PlainArrayLarge, PlainMapSmall,
                               PlainMapLarge, StronglyConnectedComponent, MinimalHash, CompleteHash, Unknown>;

    TypeIdentifier() = default;
    template <class F>
        requires std::is_constructible_v<Value, F&&> && (!std::is_same_v<std::remove_cvref_t<F>, TypeIdentifier>)
    TypeIdentifier(F&& form) : value_(std::forward<F>(form)) {}  // NOLINT: implicit from any form

    static TypeIdentifier none() { return TypeIdentifier{}; }
    static TypeIdentifier primitive(PrimitiveKind kind) { return TypeIdentifier{Primitive{kind}}; }
    static TypeIdentifier minimal_hash(const EquivalenceHash& h) { return TypeIdentifier{MinimalHash{h}}; }
    static TypeIdentifier complete_hash(const EquivalenceHash& h) { return TypeIdentifier{CompleteHash{h}}; }

    const Value& value() const noexcept { return value_; }
    Value& value() noexcept { return value_; }
    TypeIdentifierForm form() const noexcept { return static_cast<TypeIdentifierForm>(value_.index()); }
    // The discriminator octet that opens this identifier on the wire.
    std::uint8_t discriminator() const noexcept;
    // True for NoType (callers treat it as "no type information").
    bool is_none() const noexcept { return value_.index() == 0; }
    template <class F>
    bool is() const noexcept {
        return std::holds_alternative<F>(value_);
    }
    template <class F>
    const F* get_if() const noexcept {
        return std::get_if<F>(&value_);
    }
    template <class F>
    F* get_if() noexcept {
        return std::get_if<F>(&value_);
    }
    // The hash of a MinimalHash or CompleteHash identifier, else nullptr.
    const EquivalenceHash* equivalence_hash() const noexcept;

    // Appends the identifier in the writer's byte order and alignment. Fails
    // only with "plain array dimensions length exceeds u32::MAX" or
    // "SCC scc_length/scc_index invalid"; on failure the bytes already
    // appended stay in the writer.
    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;

    // Reads one identifier at the reader's position. `depth` is 0 for every
    // caller outside this type; nested elements and keys are read at depth + 1.
    static cdr::DecodeResult<TypeIdentifier> decode_with_depth(cdr::BufferReader& r, std::uint32_t depth);

    friend bool operator==(const TypeIdentifier& a, const TypeIdentifier& b) { return a.value_ == b.value_; }
    friend std::strong_ordering operator<=>(const TypeIdentifier& a, const TypeIdentifier& b);

private:
    Value value_;
};

// Reads the equivalence kind octet and the u16 element flags (aligned to 2).
cdr::DecodeResult<PlainCollectionHeader> decode_collection_header(cdr::BufferReader& r);

// A short human-readable rendering for diagnostics and test output,
// e.g. "PlainSequenceSmall(bound=10, Primitive(Int32))".
std::string to_string(const TypeIdentifier& t);

}  // namespace kaldrin::types
