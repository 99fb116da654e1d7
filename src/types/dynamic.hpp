#pragma once
// Run-time type descriptions after the DDS Dynamic Language Binding: a
// TypeDescriptor describes a type, a MemberDescriptor one member of an
// aggregate, a DynamicTypeBuilder collects and validates members, and build()
// yields an immutable, shared DynamicType. The participant uses this to hold
// the four built-in DDS types by name. Nothing here serializes data or carries
// type identifiers.
//
// TypeKind numbers its kinds 0..27 in declaration order. These are NOT the
// XTypes type-kind octets used by type identifiers and type objects; the two
// live in different namespaces on purpose.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kaldrin::types::dynamic {

enum class TypeKind : std::uint8_t {
    NoType = 0,
    Boolean = 1,
    Byte = 2,
    Int8 = 3,
    UInt8 = 4,
    Int16 = 5,
    UInt16 = 6,
    Int32 = 7,
    UInt32 = 8,
    Int64 = 9,
    UInt64 = 10,
    Float32 = 11,
    Float64 = 12,
    Float128 = 13,
    Char8 = 14,
    Char16 = 15,
    String8 = 16,
    String16 = 17,
    Enumeration = 18,
    Bitmask = 19,
    Alias = 20,
    Array = 21,
    Sequence = 22,
    Map = 23,
    Structure = 24,
    Union = 25,
    Bitset = 26,
    Annotation = 27,
};

// The printed form of a kind: its variant name ("Int32", "Sequence", ...).
// A value outside the table prints as "TypeKind(<n>)".
std::string to_string(TypeKind kind);
std::ostream& operator<<(std::ostream& os, TypeKind kind);

enum class ExtensibilityKind : std::uint8_t { Final, Appendable, Mutable };

// Describes one type. A plain value: copying it copies every nested
// descriptor. Nested descriptors are exclusively owned.
struct TypeDescriptor {
    std::string name;
    // String and sequence bound (exactly one value, 0 = unbounded), map bound
    // (exactly one), array dimensions (one or more, each > 0).
    std::vector<std::uint32_t> bound;
    std::unique_ptr<TypeDescriptor> base_type;           // base of a structure
    std::unique_ptr<TypeDescriptor> discriminator_type;  // discriminator of a union
    std::unique_ptr<TypeDescriptor> element_type;        // sequence/array element, map value
    std::unique_ptr<TypeDescriptor> key_element_type;    // map key
    ExtensibilityKind extensibility_kind = ExtensibilityKind::Appendable;
    bool is_nested = false;
    TypeKind kind = TypeKind::NoType;

    TypeDescriptor() = default;
    TypeDescriptor(TypeKind k, std::string n) : name(std::move(n)), kind(k) {}
    TypeDescriptor(const TypeDescriptor& other);
    TypeDescriptor& operator=(const TypeDescriptor& other);
    TypeDescriptor(TypeDescriptor&&) noexcept = default;
    // Safe when `other` is owned by this descriptor (d = std::move(*d.element_type)):
    // the source is taken out before anything of this descriptor is released.
    TypeDescriptor& operator=(TypeDescriptor&& other) noexcept;
    ~TypeDescriptor();

    friend void swap(TypeDescriptor& a, TypeDescriptor& b) noexcept;

    // Deep, structural equality (nested descriptors compared by value).
    friend bool operator==(const TypeDescriptor& a, const TypeDescriptor& b);

    // Success, or the text of the first broken rule. Nested descriptors are
    // not checked.
    std::expected<void, std::string> is_consistent() const;
};

// Describes one member of an aggregate type.
struct MemberDescriptor {
    std::string name;
    std::vector<std::int64_t> label;  // union case labels of this member
    std::optional<std::string> default_value;
    TypeDescriptor type;
    std::uint32_t id = 0;
    std::uint32_t index = 0;  // set by DynamicTypeBuilder::add_member
    bool is_key = false;
    bool is_default_label = false;

    MemberDescriptor() = default;
    // Empty label list, no default value, index 0, both flags false.
    MemberDescriptor(std::string member_name, std::uint32_t member_id, TypeDescriptor member_type)
        : name(std::move(member_name)), type(std::move(member_type)), id(member_id) {}

    friend bool operator==(const MemberDescriptor&, const MemberDescriptor&) = default;

    // Success, or the text of the first broken rule.
    std::expected<void, std::string> is_consistent() const;
};

struct DynamicTypeInner;
struct DynamicTypeMember;

// A shared, immutable type. Copying a DynamicType shares it.
class DynamicType {
public:
    explicit DynamicType(std::shared_ptr<const DynamicTypeInner> inner) : inner_(std::move(inner)) {}

    const TypeDescriptor& descriptor() const;
    const std::vector<DynamicTypeMember>& members() const;
    const std::string& name() const;
    TypeKind kind() const;
    // True when both refer to the same built type.
    bool same_instance(const DynamicType& other) const { return inner_ == other.inner_; }

private:
    std::shared_ptr<const DynamicTypeInner> inner_;
};

// A member of a built type: its descriptor and a type (without members of its
// own) made from the member's type descriptor.
struct DynamicTypeMember {
    MemberDescriptor descriptor;
    DynamicType type;
};

struct DynamicTypeInner {
    TypeDescriptor descriptor;
    std::vector<DynamicTypeMember> members;  // in the order they were added
};

enum class DynamicErrorKind : std::uint8_t {
    AlreadyBuilt,  // an operation on a builder that has already been built
    NotComposite,  // add_member on a kind that takes no members
    Inconsistent,  // a descriptor broke a consistency rule
    InvalidType,   // duplicate member, bad union or bad inheritance chain
};

struct DynamicError {
    DynamicErrorKind kind;
    std::string message;

    friend bool operator==(const DynamicError&, const DynamicError&) = default;
};

std::ostream& operator<<(std::ostream& os, const DynamicError& e);

// Collects members and builds a DynamicType once. The built flag is atomic so
// that build() through a shared reference runs at most once even when two
// threads race; add_member needs exclusive access.
class DynamicTypeBuilder {
public:
    explicit DynamicTypeBuilder(TypeDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
    DynamicTypeBuilder(const DynamicTypeBuilder&) = delete;
    DynamicTypeBuilder& operator=(const DynamicTypeBuilder&) = delete;

    // On failure the member is dropped.
    std::expected<void, DynamicError> add_member(MemberDescriptor member);
    // Spends the builder whatever the outcome: a second call always fails.
    std::expected<DynamicType, DynamicError> build() const;

    const TypeDescriptor& descriptor() const { return descriptor_; }
    const std::vector<DynamicTypeMember>& members() const { return members_; }
    bool is_built() const { return built_.load(std::memory_order_acquire); }

private:
    TypeDescriptor descriptor_;
    std::vector<DynamicTypeMember> members_;
    mutable std::atomic<bool> built_{false};
};

// Maximum number of base types an inheritance chain may hold.
inline constexpr std::size_t MAX_INHERITANCE_DEPTH = 64;

// Element descriptors of the built-in types.
TypeDescriptor unbounded_string();          // "string", String8, bound [0]
TypeDescriptor unbounded_octet_sequence();  // "sequence" of "octet", bound [0]

// The four standard DDS built-in types.
std::expected<DynamicType, DynamicError> dds_string();        // "DDS::String"
std::expected<DynamicType, DynamicError> dds_keyed_string();  // "DDS::KeyedString"
std::expected<DynamicType, DynamicError> dds_bytes();         // "DDS::Bytes"
std::expected<DynamicType, DynamicError> dds_keyed_bytes();   // "DDS::KeyedBytes"

// The four built-in types, in the order "DDS::String", "DDS::KeyedString",
// "DDS::Bytes", "DDS::KeyedBytes", or the first error.
std::expected<std::vector<std::pair<std::string, DynamicType>>, DynamicError> all_builtin_types();

}  // namespace kaldrin::types::dynamic
