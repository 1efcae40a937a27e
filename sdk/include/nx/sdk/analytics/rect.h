#pragma once

namespace nx::sdk::analytics {

// A rectangle in fractions of the frame: x and y of the top left corner.
struct Rect {
    Rect() = default;
    Rect(float x, float y, float width, float height) : x(x), y(y), width(width), height(height) {}

    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

}  // namespace nx::sdk::analytics
