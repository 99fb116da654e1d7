#pragma once
// ShapeType: the shape type of DDS interoperability tests, type name
// "ShapeType":
//
//   struct ShapeType { @key string color; long x; long y; long shapesize; };
//
// Body (little-endian, alignment counted from the first byte of the body):
//   u32 length of color + 1 | color bytes | NUL | zero padding to 4 | x | y | shapesize
//
//   std::vector<uint8_t> body;
//   ShapeType::encode({"BLUE", 10, 20, 30}, body);      // 24 bytes appended
//   auto s = ShapeType::decode(body);                    // expected<ShapeType, DecodeError>
//   auto s = ShapeType::decode_encapsulated(payload);    // body behind an encapsulation header
//   auto [hash, holder] = ShapeType::key(*s);            // MD5 of the big-endian key holder
//   ShapeType::type_information()                        // what discovery announces of the type
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dcps/services/dds_type.hpp"
#include "types/type_information.hpp"

namespace kaldrin::dcps {

struct ShapeType {
    std::string color;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t shapesize = 0;

    static constexpr std::string_view TYPE_NAME = "ShapeType";
    static constexpr bool KEYED = true;

    // Builds the body in a buffer of its own (the alignment never depends on
    // what `out` already holds) and appends it. Fails only when the color is
    // too long for a CDR string ("ShapeType.color encoding"); nothing is
    // appended then.
    static EncodeResult encode(const ShapeType& sample, std::vector<std::uint8_t>& out);

    // Reads a little-endian body. Fails with the first field that cannot be
    // read: "ShapeType.color decoding" (short input, length 0, length past
    // the end, no NUL at the end, not UTF-8), "ShapeType.x decoding",
    // "ShapeType.y decoding", "ShapeType.shapesize decoding". Bytes after
    // shapesize are ignored; a NUL inside the color stays part of it.
    static DecodeResult<ShapeType> decode(std::span<const std::uint8_t> body);

    // Reads a serialized sample with its 4-byte encapsulation header, in the
    // byte order the header names: CDR (00 00 / 00 01), CDR2 (00 06 / 00 07),
    // or delimited CDR2 (00 08 / 00 09), whose body starts with a 4-byte
    // length that bounds it. Any other header, or a length that overruns the
    // payload, fails with "ShapeType encapsulation decoding"; the fields fail
    // as in decode.
    static DecodeResult<ShapeType> decode_encapsulated(std::span<const std::uint8_t> payload);

    // The key (color) of a serialized key or sample with its encapsulation
    // header, as a dispose or unregister without key hash carries it (the
    // key-only payload of other implementations); the header is read as in
    // decode_encapsulated, the color as in decode.
    static DecodeResult<std::string> decode_key_encapsulated(std::span<const std::uint8_t> payload);

    // The key holder holds color as a big-endian CDR string; the key hash is
    // its MD5 digest.
    static cdr::KeyHashAndHolder key(const ShapeType& sample);

    // The XTypes type information of the IDL above (FINAL, the standard
    // type objects and their hashes, as IDL compilers of other vendors give
    // them), announced with every ShapeType endpoint so that peers whose
    // ShapeType differs refuse the match.
    static const types::TypeInformation& type_information();

    // The minimal type objects the IDL above is known by, under their
    // hashes: as announced, and as described by IDL compilers that leave the
    // key member without must-understand. Matching decides on these whether a
    // peer's announced type is this one.
    static const types::TypeRegistry& type_objects();

    // The standard minimal and complete TypeObjects whose hashes
    // type_information() announces, as peers ask for them over TypeLookup.
    static const types::DescribedType& described();

    friend bool operator==(const ShapeType&, const ShapeType&) = default;
};

static_assert(KeyedDdsType<ShapeType>);

}  // namespace kaldrin::dcps
