#pragma once
// Shape: the Python value of one ShapeType sample (color, x, y, shapesize).
#include <cstdint>
#include <string>

#include "dcps/services/shape_type.hpp"
#include "py/ffi.hpp"

namespace kaldrin::py {

// The binding object of a Shape instance. No field is validated.
struct PyShape {
    std::string color;  // the instance key
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t shapesize = 30;

    dcps::ShapeType to_sample() const { return dcps::ShapeType{color, x, y, shapesize}; }
    static PyShape from_sample(dcps::ShapeType s) { return PyShape{std::move(s.color), s.x, s.y, s.shapesize}; }
};

extern const ClassDef SHAPE_CLASS;

// `Shape(color="BLUE", x=10, y=-20, shapesize=30)`.
std::string shape_repr_text(const PyShape& shape);

}  // namespace kaldrin::py
