/*
 * Builds fixed sample values for every type-object kind, in both minimal and complete form, for
 * tests to encode, decode and compare. Small builders make the pieces: name hashes, applied
 * annotations, builtin member annotations, verbatim text, and type and member details.
 * minimal_samples and complete_samples then assemble one object per kind from those pieces. Both
 * lists keep the same kind order (alias, annotation, structure, union, bitset, sequence, array,
 * map, enumerated, bitmask), and tests index into them by position. The samples mix optional
 * elements that are absent, present, and present but empty.
 */
#pragma once
// Sample type objects of every kind, minimal and complete, with every
// optional element populated somewhere. Shared by the type-object, lookup and
// mutation tests.
#include <vector>

#include "types/type_object.hpp"

namespace kaldrin::types::test {

// The Int32 primitive identifier, used as the default member and element type throughout the
// samples.
inline TypeIdentifier ti_i32() { return TypeIdentifier::primitive(PrimitiveKind::Int32); }

// Four consecutive octets starting at a, each cast back to uint8 so the run wraps: nh(0x10) is 10
// 11 12 13 and nh(0xFE) is FE FF 00 01.
inline NameHash nh(std::uint8_t a) {
    return NameHash{a, static_cast<std::uint8_t>(a + 1), static_cast<std::uint8_t>(a + 2),
                    static_cast<std::uint8_t>(a + 3)};
}

// The seed sets the first octet of the annotation type's hash and the first parameter's name hash,
// so different seeds give unequal annotations. The three parameter values have three, zero and
// five octets, which covers an empty value.
inline AppliedAnnotation sample_annotation(std::uint8_t seed) {
    return AppliedAnnotation{
        TypeIdentifier::minimal_hash(EquivalenceHash{seed, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
        {AppliedAnnotationParameter{nh(seed), {1, 2, 3}}, AppliedAnnotationParameter{nh(0x70), {}},
         AppliedAnnotationParameter{nh(0x80), {9, 8, 7, 6, 5}}}};
}

// A present list of two annotations seeded with seed and seed + 1, so the two entries differ; seed
// + 1 is narrowed back to uint8 when passed.
inline OptionalAppliedAnnotationSeq custom_some(std::uint8_t seed) {
    return OptionalAppliedAnnotationSeq{
        std::vector<AppliedAnnotation>{sample_annotation(seed), sample_annotation(seed + 1)}};
}
// Present but empty, which encodes differently from a default-constructed, absent sequence.
inline OptionalAppliedAnnotationSeq custom_empty() {
    return OptionalAppliedAnnotationSeq{std::vector<AppliedAnnotation>{}};
}

// Sets all five builtin member annotations; min is four zero octets and max is two octets.
inline AppliedBuiltinMemberAnnotations member_ann_full() {
    return AppliedBuiltinMemberAnnotations{std::string("m/s"), std::vector<std::uint8_t>{0, 0, 0, 0},
                                           std::vector<std::uint8_t>{0xFF, 0x7F}, std::string("id"),
                                           std::string("trailing")};
}
// Mixes absent fields with present but empty ones (the empty byte vector and the empty string), so
// a decoder has to keep the two apart.
inline AppliedBuiltinMemberAnnotations member_ann_partial() {
    return AppliedBuiltinMemberAnnotations{std::nullopt, std::vector<std::uint8_t>{}, std::nullopt, std::string(""),
                                           std::nullopt};
}

// A verbatim annotation with the given placement and a fixed language and text.
inline AppliedBuiltinTypeAnnotations verbatim(VerbatimPlacement p) {
    return AppliedBuiltinTypeAnnotations{AppliedVerbatimAnnotation{std::move(p), "c++", "// text"}};
}

// A detail with a verbatim annotation at the BeginFile placement and two custom annotations seeded
// at 0x10.
inline CompleteTypeDetail detail_full(const char* name) {
    return CompleteTypeDetail{verbatim(VerbatimPlacement::of(VerbatimPlacement::Kind::BeginFile)), custom_some(0x10),
                              name};
}
inline CompleteTypeDetail detail_plain(const char* name) { return CompleteTypeDetail{{}, {}, name}; }

// When annotated is true, uses full builtin annotations plus a present but empty custom list;
// otherwise both are default-constructed.
inline CompleteMemberDetail member_detail(const char* name, bool annotated) {
    if (annotated) return CompleteMemberDetail{name, member_ann_full(), custom_empty()};
    return CompleteMemberDetail{name, {}, {}};
}

// A plain small sequence, bound 5, of small 8-bit strings bounded at 8, giving the codecs a
// nested, non-primitive identifier to carry.
inline TypeIdentifier seq_of_string() {
    return TypeIdentifier{
        TypeIdentifier::PlainSequenceSmall{{0xF1, 0}, 5, TypeIdentifier{TypeIdentifier::String8Small{8}}}};
}

// One minimal object per kind in the shared order; the alias is at index 0 and the union at index
// 3, and tests read those positions directly. Flags, bounds and labels are nonzero in places, so a
// dropped or swapped field shows up in the bytes.
inline std::vector<MinimalTypeObject> minimal_samples() {
    return {
        MinimalTypeObject{MinimalAliasType{0x0001, 0x0002, seq_of_string()}},
        MinimalTypeObject{MinimalAnnotationType{
            0x0003,
            {MinimalAnnotationParameter{1, 0x10, ti_i32(), "value", {1, 2, 3}},
             MinimalAnnotationParameter{2, 0, TypeIdentifier{TypeIdentifier::String8Small{0}}, "", {}}}}},
        MinimalTypeObject{MinimalStructType{
            0x0004,
            TypeIdentifier::minimal_hash(EquivalenceHash{1}),
            {MinimalStructMember{0, 0, ti_i32(), nh(0x10)}, MinimalStructMember{7, 0x0008, seq_of_string(), nh(0x20)},
             MinimalStructMember{9, 0x0040, TypeIdentifier{TypeIdentifier::String8Large{1000}}, nh(0x30)}}}},
        MinimalTypeObject{
            MinimalUnionType{0x0002,
                             MinimalDiscriminatorMember{0x0001, TypeIdentifier::primitive(PrimitiveKind::Int16)},
                             {MinimalUnionMember{CommonUnionMember{1, 0, ti_i32(), {1, 2}}, nh(0x40)},
                              MinimalUnionMember{CommonUnionMember{2, 0x0040, seq_of_string(), {}}, nh(0x50)}}}},
        MinimalTypeObject{
            MinimalBitsetType{0, {MinimalBitfield{0, 0, 3, 0x02, nh(1)}, MinimalBitfield{3, 1, 5, 0x06, nh(2)}}}},
        MinimalTypeObject{MinimalSequenceType{0x0001, 100, MinimalCollectionElement{0x0002, seq_of_string()}}},
        MinimalTypeObject{MinimalArrayType{0, {2, 3}, MinimalCollectionElement{0, ti_i32()}}},
        MinimalTypeObject{MinimalMapType{0, 16,
                                         MinimalCollectionElement{1, TypeIdentifier{TypeIdentifier::String8Small{4}}},
                                         MinimalCollectionElement{2, ti_i32()}}},
        MinimalTypeObject{MinimalEnumeratedType{
            0, 32, {MinimalEnumeratedLiteral{0, 0, nh(3)}, MinimalEnumeratedLiteral{-1, 0x0001, nh(4)}}}},
        MinimalTypeObject{MinimalBitmaskType{0, 16, {MinimalBitflag{0, 0, nh(5)}, MinimalBitflag{15, 0, nh(6)}}}},
    };
}

// Same kind order as minimal_samples; the value tests mutate the alias at index 0 and the
// structure at index 2. The structure header uses the Custom placement text "begin_file", which
// differs from the BEGIN_FILE keyword only in case. The map's key and element carry different
// mixes of annotations.
inline std::vector<CompleteTypeObject> complete_samples() {
    return {
        CompleteTypeObject{
            CompleteAliasType{0x0001, detail_full("Alias"),
                              CompleteAliasBody{0x0002, seq_of_string(), member_ann_full(), custom_some(0x20)}}},
        CompleteTypeObject{CompleteAnnotationType{
            0,
            detail_plain("MyAnnotation"),
            {CompleteAnnotationParameter{1, 0, ti_i32(), "value", {4, 5}},
             CompleteAnnotationParameter{2, 0x10, TypeIdentifier{TypeIdentifier::String8Small{3}}, "other", {}}}}},
        CompleteTypeObject{CompleteStructType{
            0x0004,
            CompleteStructHeader{TypeIdentifier::complete_hash(EquivalenceHash{2}),
                                 CompleteTypeDetail{verbatim(VerbatimPlacement::custom_text("begin_file")), {}, "S"}},
            {CompleteStructMember{0, 0, ti_i32(), member_detail("x", false)},
             CompleteStructMember{1, 0x0008, seq_of_string(), member_detail("names", true)},
             CompleteStructMember{2, 0, TypeIdentifier::primitive(PrimitiveKind::Byte),
                                  CompleteMemberDetail{"b", member_ann_partial(), custom_some(0x30)}}}}},
        CompleteTypeObject{CompleteUnionType{
            0x0002,
            detail_plain("U"),
            CompleteDiscriminatorMember{0x0001, TypeIdentifier::primitive(PrimitiveKind::Int32),
                                        verbatim(VerbatimPlacement::of(VerbatimPlacement::Kind::EndFile)),
                                        custom_some(0x40)},
            {CompleteUnionMember{CommonUnionMember{1, 0, ti_i32(), {1, -2, 3}}, member_detail("a", true)},
             CompleteUnionMember{CommonUnionMember{2, 0x0040, seq_of_string(), {}}, member_detail("bb", false)}}}},
        CompleteTypeObject{CompleteBitsetType{0,
                                              detail_plain("Bits"),
                                              {CompleteBitfield{0, 0, 3, 0x02, member_detail("f", false)},
                                               CompleteBitfield{3, 0, 7, 0x06, member_detail("g", true)}}}},
        CompleteTypeObject{CompleteSequenceType{
            0, 0, detail_full("Seq"), CompleteCollectionElement{0x0001, ti_i32(), member_ann_full(), custom_empty()}}},
        CompleteTypeObject{
            CompleteArrayType{0, {2, 3}, detail_plain("Arr"), CompleteCollectionElement{0, seq_of_string(), {}, {}}}},
        CompleteTypeObject{
            CompleteMapType{0, 8, detail_plain("M"),
                            CompleteCollectionElement{1, TypeIdentifier{TypeIdentifier::String8Small{4}}, {}, {}},
                            CompleteCollectionElement{2, ti_i32(), member_ann_partial(), custom_some(0x50)}}},
        CompleteTypeObject{CompleteEnumeratedType{0,
                                                  32,
                                                  detail_full("Color"),
                                                  {CompleteEnumeratedLiteral{0, 0x0002, member_detail("RED", false)},
                                                   CompleteEnumeratedLiteral{7, 0, member_detail("GREEN", true)}}}},
        CompleteTypeObject{CompleteBitmaskType{
            0,
            8,
            detail_plain("Mask"),
            {CompleteBitflag{0, 0, member_detail("A", false)}, CompleteBitflag{7, 0, member_detail("H", true)}}}},
    };
}

}  // namespace kaldrin::types::test
