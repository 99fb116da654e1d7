#pragma once
// The contract of a sample type. The system has no type compiler: each data
// type is a native type with static members, and the entities are generic
// over it.
//
//   T::TYPE_NAME                       announced in discovery, compared at topic creation
//   T::KEYED                           whether instances are told apart by a key
//   T::encode(sample, out)             appends the serialized body -> expected<void, EncodeError>
//   T::decode(body)                    -> expected<T, DecodeError>
//   T::key(sample)                     keyed types only: key hash and key holder
//
// A sample type knows nothing of encapsulation headers: the runtime puts the
// 4-byte header in front when it sends and hands readers the body without it.
// The built-in topic records fulfil only the encode side (EncodableDdsType).
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "cdr/key_hash.hpp"
#include "dcps/error.hpp"

namespace kaldrin::dcps {

using EncodeResult = std::expected<void, EncodeError>;
template <class T>
using DecodeResult = std::expected<T, DecodeError>;

template <class T>
concept EncodableDdsType = requires(const T& sample, std::vector<std::uint8_t>& out) {
    { T::TYPE_NAME } -> std::convertible_to<std::string_view>;
    { T::encode(sample, out) } -> std::same_as<EncodeResult>;
};

template <class T>
concept DdsType = EncodableDdsType<T> && requires(std::span<const std::uint8_t> body) {
    { T::KEYED } -> std::convertible_to<bool>;
    { T::decode(body) } -> std::same_as<DecodeResult<T>>;
};

template <class T>
concept KeyedDdsType = DdsType<T> && T::KEYED && requires(const T& sample) {
    { T::key(sample) } -> std::same_as<cdr::KeyHashAndHolder>;
};

// The key hash and key holder of a sample: its key members written into a
// key holder and the MD5 digest of the holder bytes; 16 zero bytes and an
// empty holder for a type without key.
template <DdsType T>
cdr::KeyHashAndHolder key_hash_and_holder(const T& sample) {
    if constexpr (KeyedDdsType<T>) {
        return T::key(sample);
    } else {
        (void)sample;
        return cdr::KeyHashAndHolder{cdr::UNKEYED_KEY_HASH, {}};
    }
}

}  // namespace kaldrin::dcps
