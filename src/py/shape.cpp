/*
 * Binds the PyShape record to a Python class. shape_new parses the constructor arguments into a
 * fresh PyShape, the getters and setters reach its fields through native<PyShape>, and shape_repr
 * renders the object with shape_repr_text. Each accessor first takes a borrow on the object,
 * shared for reads and exclusive for writes, and returns the error value (nullptr or -1) when the
 * borrow is refused. SHAPE_CLASS ties the constructor, repr, deallocator, instance size and the
 * GET_SETS table into one class definition.
 */
#include "py/shape.hpp"

#include <string>
#include <utility>

namespace kaldrin::py {

namespace {

PyObject* shape_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Params PARAMS{"Shape", "__new__", {"color", "x", "y", "shapesize"}, 3};
    PyObject* a[4];
    if (!PARAMS.match_tuple(args, kwargs, a)) return nullptr;
    PyShape shape;
    // Fields are converted in argument order and each failure returns through noted with that
    // argument's name, so the first bad argument is the one reported.
    if (!to_text(a[0], shape.color)) return noted("color");
    if (!to_i32(a[1], shape.x)) return noted("x");
    if (!to_i32(a[2], shape.y)) return noted("y");
    // When shapesize is omitted, a[3] stays null and the PyShape default of 30 is kept, matching
    // the signature in the class docstring.
    if (a[3] != nullptr && !to_i32(a[3], shape.shapesize)) return noted("shapesize");
    return new_instance(type, std::move(shape));
}

PyObject* shape_repr(PyObject* self) {
    // The borrow is held in access until the text has been built; a refused borrow returns nullptr
    // before any field is read.
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    const std::string text = shape_repr_text(native<PyShape>(self));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_color(PyObject* self, void*) {
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    const std::string& color = native<PyShape>(self).color;
    return PyUnicode_FromStringAndSize(color.data(), static_cast<Py_ssize_t>(color.size()));
}

int set_color(PyObject* self, PyObject* value, void*) {
    auto access = ExclusiveBorrow::take(self);
    if (!access) return -1;
    std::string color;
    // The value is converted into a local first, so a failed conversion leaves the stored color
    // unchanged.
    if (!to_text(value, color)) return noted_int("color");
    native<PyShape>(self).color = std::move(color);
    return 0;
}

// The three integer fields share their getter and setter template; the
// closure names the property for the note of a failed conversion
// ("while processing 'x'").
template <std::int32_t PyShape::*Field>
PyObject* get_int(PyObject* self, void*) {
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    return PyLong_FromLong(native<PyShape>(self).*Field);
}

template <std::int32_t PyShape::*Field>
int set_int(PyObject* self, PyObject* value, void* closure) {
    auto access = ExclusiveBorrow::take(self);
    if (!access) return -1;
    std::int32_t v;
    if (!to_i32(value, v)) return noted_int(static_cast<const char*>(closure));
    // The field is written only after to_i32 succeeds, so a failed set leaves the old value in
    // place.
    native<PyShape>(self).*Field = v;
    return 0;
}

// Color has its own accessors and passes no closure; each integer entry passes its property name
// as the closure that set_int reports on failure. The all-null entry ends the table.
PyGetSetDef GET_SETS[] = {
    {"color", getter<get_color>, setter<set_color>, "Color / instance key.", nullptr},
    {"x", getter<get_int<&PyShape::x>>, setter<set_int<&PyShape::x>>, "X coordinate.", const_cast<char*>("x")},
    {"y", getter<get_int<&PyShape::y>>, setter<set_int<&PyShape::y>>, "Y coordinate.", const_cast<char*>("y")},
    {"shapesize", getter<get_int<&PyShape::shapesize>>, setter<set_int<&PyShape::shapesize>>, "Size in pixels.",
     const_cast<char*>("shapesize")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The color goes through append_debug_quoted and the integers through std::to_string, so a
// negative coordinate keeps its minus sign.
std::string shape_repr_text(const PyShape& shape) {
    std::string out = "Shape(color=";
    append_debug_quoted(out, shape.color);
    out += ", x=" + std::to_string(shape.x);
    out += ", y=" + std::to_string(shape.y);
    out += ", shapesize=" + std::to_string(shape.shapesize);
    out += ")";
    return out;
}

// The first docstring line, followed by "--" and a blank line, is the form CPython reads as the
// constructor's text signature.
const ClassDef SHAPE_CLASS{
    "Shape",
    "kaldrin_py.Shape",
    "Shape(color, x, y, shapesize=30)\n--\n\n"
    "The Python form of one `ShapeType` sample: color (the instance key), x, y and shapesize.\n\n"
    "A class of its own rather than a dict, so that samples pass isinstance checks and every\n"
    "field has a getter and a setter.",
    nullptr,
    GET_SETS,
    constructor<shape_new>,
    unary<shape_repr>,
    dealloc_instance<PyShape>,
    instance_size<PyShape>(),
};

}  // namespace kaldrin::py
