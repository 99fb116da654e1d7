/*
 * Builds dynamic type descriptions and checks them. A TypeDescriptor owns its nested descriptors
 * through unique_ptr and copies them deeply. DynamicTypeBuilder checks each member as it is added.
 * Its single build() call then checks the whole descriptor, the inheritance chain and union
 * labels, and wraps the result in a shared DynamicTypeInner that DynamicType reads through. The
 * built-in string and byte structures are made along the same builder path. The required order is
 * every add_member first, then one build(); any call after that fails with AlreadyBuilt.
 */
#include "types/dynamic.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace kaldrin::types::dynamic {

namespace {

// Indexed by the numeric TypeKind value, so the order must follow the enumerators from NoType to
// Annotation; to_string reads it by index.
constexpr const char* KIND_NAMES[] = {
    "NoType", "Boolean",  "Byte",    "Int8",      "UInt8",       "Int16",   "UInt16",
    "Int32",  "UInt32",   "Int64",   "UInt64",    "Float32",     "Float64", "Float128",
    "Char8",  "Char16",   "String8", "String16",  "Enumeration", "Bitmask", "Alias",
    "Array",  "Sequence", "Map",     "Structure", "Union",       "Bitset",  "Annotation",
};
// Stops compilation if a kind is added or removed without updating the names, since the sizes
// would then differ.
static_assert(std::size(KIND_NAMES) == static_cast<std::size_t>(TypeKind::Annotation) + 1);

// A null pointer stays null; otherwise TypeDescriptor's copy constructor runs and clones that
// descriptor's own nested pointers in turn, down to the leaves.
std::unique_ptr<TypeDescriptor> clone(const std::unique_ptr<TypeDescriptor>& p) {
    return p ? std::make_unique<TypeDescriptor>(*p) : nullptr;
}

// Equal when both are absent, or both present with recursively equal descriptors; one present and
// one absent is unequal.
bool same_nested(const std::unique_ptr<TypeDescriptor>& a, const std::unique_ptr<TypeDescriptor>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

// Kinds is_consistent accepts as a union discriminator: boolean, byte, the integer kinds, the
// character kinds and enumeration; strings, floats and other composites are rejected.
bool is_valid_discriminator(TypeKind k) {
    switch (k) {
        case TypeKind::Boolean:
        case TypeKind::Byte:
        case TypeKind::Int8:
        case TypeKind::UInt8:
        case TypeKind::Int16:
        case TypeKind::UInt16:
        case TypeKind::Int32:
        case TypeKind::UInt32:
        case TypeKind::Int64:
        case TypeKind::UInt64:
        case TypeKind::Char8:
        case TypeKind::Char16:
        case TypeKind::Enumeration: return true;
        default: return false;
    }
}

// Kinds that may receive members through add_member; primitives, strings, aliases and collections
// cannot.
bool is_composite(TypeKind k) {
    switch (k) {
        case TypeKind::Enumeration:
        case TypeKind::Bitmask:
        case TypeKind::Structure:
        case TypeKind::Union:
        case TypeKind::Bitset:
        case TypeKind::Annotation: return true;
        default: return false;
    }
}

DynamicError err(DynamicErrorKind kind, std::string message) { return DynamicError{kind, std::move(message)}; }

}  // namespace

// A value outside the name table, e.g. one cast from 40, prints as "TypeKind(40)" instead of
// reading past the array.
std::string to_string(TypeKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    if (i < std::size(KIND_NAMES)) return KIND_NAMES[i];
    return "TypeKind(" + std::to_string(i) + ")";
}

std::ostream& operator<<(std::ostream& os, TypeKind kind) { return os << to_string(kind); }

std::ostream& operator<<(std::ostream& os, const DynamicError& e) {
    // Indexed by the numeric error kind, so this order must match DynamicErrorKind's enumerators.
    static constexpr const char* names[] = {"AlreadyBuilt", "NotComposite", "Inconsistent", "InvalidType"};
    return os << names[static_cast<std::size_t>(e.kind)] << ": " << e.message;
}

// ---- TypeDescriptor --------------------------------------------------------

TypeDescriptor::TypeDescriptor(const TypeDescriptor& other)
    : name(other.name),
      bound(other.bound),
      base_type(clone(other.base_type)),
      discriminator_type(clone(other.discriminator_type)),
      element_type(clone(other.element_type)),
      key_element_type(clone(other.key_element_type)),
      extensibility_kind(other.extensibility_kind),
      is_nested(other.is_nested),
      kind(other.kind) {}

// Copy-and-swap: the full copy is made before *this changes, so if copying throws the target keeps
// its old state; the old contents are freed when `copy` leaves scope.
TypeDescriptor& TypeDescriptor::operator=(const TypeDescriptor& other) {
    if (this != &other) {
        TypeDescriptor copy(other);
        swap(*this, copy);
    }
    return *this;
}

TypeDescriptor& TypeDescriptor::operator=(TypeDescriptor&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this descriptor: move it out first, so that
        // releasing our old nested descriptors cannot free the source midway.
        TypeDescriptor taken(std::move(other));
        // After the swap `taken` holds this descriptor's former contents and frees them at scope
        // end, once the source has already been moved out.
        swap(*this, taken);
    }
    return *this;
}

// Exchanges every field, owning pointers included, so no nested descriptor is copied or freed
// here; both assignment operators rely on this to put the new state in place.
void swap(TypeDescriptor& a, TypeDescriptor& b) noexcept {
    using std::swap;
    swap(a.name, b.name);
    swap(a.bound, b.bound);
    swap(a.base_type, b.base_type);
    swap(a.discriminator_type, b.discriminator_type);
    swap(a.element_type, b.element_type);
    swap(a.key_element_type, b.key_element_type);
    swap(a.extensibility_kind, b.extensibility_kind);
    swap(a.is_nested, b.is_nested);
    swap(a.kind, b.kind);
}

TypeDescriptor::~TypeDescriptor() = default;

// Deep structural equality: the scalar fields first, then each nested descriptor through
// same_nested, which recurses.
bool operator==(const TypeDescriptor& a, const TypeDescriptor& b) {
    return a.name == b.name && a.bound == b.bound && a.extensibility_kind == b.extensibility_kind &&
           a.is_nested == b.is_nested && a.kind == b.kind && same_nested(a.base_type, b.base_type) &&
           same_nested(a.discriminator_type, b.discriminator_type) && same_nested(a.element_type, b.element_type) &&
           same_nested(a.key_element_type, b.key_element_type);
}

// Checks this descriptor's own shape by kind; nested descriptors are examined only for the union
// discriminator's kind, not validated in full. Example: a Map with bound {100} and an element_type
// but no key_element_type fails with "map without key_element_type".
std::expected<void, std::string> TypeDescriptor::is_consistent() const {
    // NoType is the only kind allowed to have an empty name.
    if (name.empty() && kind != TypeKind::NoType) {
        return std::unexpected(std::string("descriptor without name"));
    }
    switch (kind) {
        case TypeKind::String8:
        case TypeKind::String16:
        case TypeKind::Sequence:
            // Strings, sequences and maps carry exactly one bound; the built-ins below use {0}.
            if (bound.size() != 1) return std::unexpected(std::string("sequence/string needs exactly 1 bound"));
            if (kind == TypeKind::Sequence && !element_type) {
                return std::unexpected(std::string("sequence without element_type"));
            }
            break;
        case TypeKind::Map:
            if (bound.size() != 1) return std::unexpected(std::string("map needs exactly 1 bound"));
            if (!element_type) return std::unexpected(std::string("map without value element_type"));
            if (!key_element_type) return std::unexpected(std::string("map without key_element_type"));
            break;
        case TypeKind::Union:
            if (!discriminator_type) return std::unexpected(std::string("union without discriminator_type"));
            if (!is_valid_discriminator(discriminator_type->kind)) {
                return std::unexpected("union discriminator must be int/enum/bool, got " +
                                       to_string(discriminator_type->kind));
            }
            break;
        case TypeKind::Array:
            if (bound.empty()) return std::unexpected(std::string("array without dimensions"));
            // Every dimension must be nonzero: bound {3, 0} is rejected, while {3, 4} passes.
            if (std::find(bound.begin(), bound.end(), 0u) != bound.end()) {
                return std::unexpected(std::string("array dimension must be > 0"));
            }
            if (!element_type) return std::unexpected(std::string("array without element_type"));
            break;
        default: break;
    }
    // Only a direct self-reference by name is caught here; longer cycles are found by the chain
    // walk in build().
    if (base_type && !name.empty() && base_type->name == name) {
        return std::unexpected(std::string("inheritance cycle: base_type == self"));
    }
    return {};
}

// ---- MemberDescriptor ------------------------------------------------------

std::expected<void, std::string> MemberDescriptor::is_consistent() const {
    if (name.empty()) return std::unexpected(std::string("member without name"));
    // The member's type must itself be consistent; its error text is passed on unchanged.
    if (auto r = type.is_consistent(); !r) return r;
    if (is_default_label && !label.empty()) {
        return std::unexpected(std::string("member with is_default_label must not have explicit labels"));
    }
    return {};
}

// ---- DynamicType -----------------------------------------------------------

const TypeDescriptor& DynamicType::descriptor() const { return inner_->descriptor; }
const std::vector<DynamicTypeMember>& DynamicType::members() const { return inner_->members; }
const std::string& DynamicType::name() const { return inner_->descriptor.name; }
TypeKind DynamicType::kind() const { return inner_->descriptor.kind; }

// ---- DynamicTypeBuilder ----------------------------------------------------

std::expected<void, DynamicError> DynamicTypeBuilder::add_member(MemberDescriptor member) {
    // Once build() has run, the member list is frozen.
    if (built_.load(std::memory_order_acquire)) {
        return std::unexpected(err(DynamicErrorKind::AlreadyBuilt, "add_member after build()"));
    }
    // Only composite kinds take members; adding one to a Sequence descriptor fails with
    // NotComposite.
    if (!is_composite(descriptor_.kind)) {
        return std::unexpected(
            err(DynamicErrorKind::NotComposite, "add_member on non-composite kind " + to_string(descriptor_.kind)));
    }
    if (auto r = member.is_consistent(); !r) {
        return std::unexpected(err(DynamicErrorKind::Inconsistent, std::move(r.error())));
    }
    // Names and ids must each be unique among the members; each check is a linear scan over the
    // members already added.
    for (const auto& m : members_) {
        if (m.descriptor.name == member.name) {
            return std::unexpected(err(DynamicErrorKind::InvalidType, "duplicate member name " + member.name));
        }
    }
    for (const auto& m : members_) {
        if (m.descriptor.id == member.id) {
            return std::unexpected(
                err(DynamicErrorKind::InvalidType, "duplicate member id " + std::to_string(member.id)));
        }
    }
    // The first member keeps index 0; a later member given index 0 gets its position instead (the
    // third member added gets 2), saturating at the uint32 maximum. A nonzero index is kept as
    // given.
    if (member.index == 0 && !members_.empty()) {
        const std::size_t n = members_.size();
        member.index = n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                     : static_cast<std::uint32_t>(n);
    }
    // Each member's type is wrapped in its own DynamicType holding a deep copy of the member
    // descriptor's type.
    auto inner = std::make_shared<DynamicTypeInner>();
    inner->descriptor = member.type;  // deep copy
    DynamicType member_type(std::move(inner));
    members_.push_back(DynamicTypeMember{std::move(member), std::move(member_type)});
    return {};
}

std::expected<DynamicType, DynamicError> DynamicTypeBuilder::build() const {
    // The builder is marked built before any check, so even a build() that fails validation uses
    // it up: a second call returns AlreadyBuilt.
    if (built_.exchange(true, std::memory_order_acq_rel)) {
        return std::unexpected(err(DynamicErrorKind::AlreadyBuilt, "build() called twice"));
    }
    if (auto r = descriptor_.is_consistent(); !r) {
        return std::unexpected(err(DynamicErrorKind::Inconsistent, std::move(r.error())));
    }

    // Walk the inheritance chain: a repeated name is a cycle, and the chain is
    // bounded so a hostile or mistaken descriptor cannot make us walk forever.
    std::vector<const std::string*> seen{&descriptor_.name};
    std::size_t bases = 0;
    // Walks base_type pointers, comparing each base name with this type's name and every earlier
    // base. For A -> B -> A the walk stops at the second base with "inheritance cycle through
    // 'A'".
    for (const TypeDescriptor* base = descriptor_.base_type.get(); base != nullptr; base = base->base_type.get()) {
        const bool repeated =
            std::any_of(seen.begin(), seen.end(), [&](const std::string* s) { return *s == base->name; });
        if (repeated) {
            return std::unexpected(
                err(DynamicErrorKind::InvalidType, "inheritance cycle through '" + base->name + "'"));
        }
        // `bases` counts the levels walked; a chain longer than MAX_INHERITANCE_DEPTH is rejected
        // even without a repeated name.
        if (++bases > MAX_INHERITANCE_DEPTH) {
            return std::unexpected(err(DynamicErrorKind::InvalidType, "inheritance chain exceeds 64 levels"));
        }
        seen.push_back(&base->name);
    }

    // A union needs at least one member, no label shared by two members, and at most one
    // default-label member. The map remembers each label's first owner so the error can name it.
    if (descriptor_.kind == TypeKind::Union) {
        if (members_.empty()) {
            return std::unexpected(err(DynamicErrorKind::InvalidType, "union without case members"));
        }
        std::map<std::int64_t, const std::string*> labels;
        std::size_t defaults = 0;
        for (const auto& m : members_) {
            for (const std::int64_t label : m.descriptor.label) {
                auto [it, inserted] = labels.emplace(label, &m.descriptor.name);
                if (!inserted) {
                    return std::unexpected(
                        err(DynamicErrorKind::InvalidType,
                            "duplicate union label " + std::to_string(label) + " (prev member: " + *it->second + ")"));
                }
            }
            if (m.descriptor.is_default_label) ++defaults;
        }
        if (defaults > 1) {
            return std::unexpected(err(DynamicErrorKind::InvalidType, "union with multiple default-label members"));
        }
    }

    // The builder's descriptor is deep-copied, so later changes to the builder's nested
    // descriptors cannot reach the built type.
    auto inner = std::make_shared<DynamicTypeInner>();
    inner->descriptor = descriptor_;
    inner->members = members_;  // member types are shared, not copied
    return DynamicType(std::move(inner));
}

// ---- Built-in types --------------------------------------------------------

TypeDescriptor unbounded_string() {
    TypeDescriptor d(TypeKind::String8, "string");
    d.bound = {0};
    return d;
}

TypeDescriptor unbounded_octet_sequence() {
    // An octet sequence: a Sequence with one zero bound whose element is the Byte kind named
    // "octet".
    TypeDescriptor d(TypeKind::Sequence, "sequence");
    d.bound = {0};
    d.element_type = std::make_unique<TypeDescriptor>(TypeKind::Byte, "octet");
    return d;
}

namespace {

// One member of a built-in structure; `type` is a factory, so each member gets a fresh descriptor.
struct BuiltinMember {
    const char* name;
    std::uint32_t id;
    TypeDescriptor (*type)();
    bool is_key;
};

// Goes through the normal builder, so built-ins pass the same member, name and id checks as user
// types; the first failure is returned as is.
std::expected<DynamicType, DynamicError> build_builtin(const char* name, std::initializer_list<BuiltinMember> ms) {
    TypeDescriptor d(TypeKind::Structure, name);
    d.is_nested = true;
    DynamicTypeBuilder builder(std::move(d));
    for (const auto& m : ms) {
        MemberDescriptor md(m.name, m.id, m.type());
        md.is_key = m.is_key;
        if (auto r = builder.add_member(std::move(md)); !r) return std::unexpected(std::move(r.error()));
    }
    return builder.build();
}

}  // namespace

std::expected<DynamicType, DynamicError> dds_string() {
    return build_builtin("DDS::String", {{"value", 1, &unbounded_string, false}});
}

std::expected<DynamicType, DynamicError> dds_keyed_string() {
    return build_builtin("DDS::KeyedString",
                         {{"key", 1, &unbounded_string, true}, {"value", 2, &unbounded_string, false}});
}

std::expected<DynamicType, DynamicError> dds_bytes() {
    return build_builtin("DDS::Bytes", {{"value", 1, &unbounded_octet_sequence, false}});
}

std::expected<DynamicType, DynamicError> dds_keyed_bytes() {
    return build_builtin("DDS::KeyedBytes",
                         {{"key", 1, &unbounded_string, true}, {"value", 2, &unbounded_octet_sequence, false}});
}

std::expected<std::vector<std::pair<std::string, DynamicType>>, DynamicError> all_builtin_types() {
    using Maker = std::expected<DynamicType, DynamicError> (*)();
    // Built in this fixed order and paired with their names; the first failure ends the loop and
    // returns its error without any partial list.
    static constexpr std::pair<const char*, Maker> makers[] = {
        {"DDS::String", &dds_string},
        {"DDS::KeyedString", &dds_keyed_string},
        {"DDS::Bytes", &dds_bytes},
        {"DDS::KeyedBytes", &dds_keyed_bytes},
    };
    std::vector<std::pair<std::string, DynamicType>> out;
    out.reserve(std::size(makers));
    for (const auto& [name, make] : makers) {
        auto t = make();
        if (!t) return std::unexpected(std::move(t.error()));
        out.emplace_back(name, std::move(*t));
    }
    return out;
}

}  // namespace kaldrin::types::dynamic
