// Pictures of key points for sift-keys --draw: the grey image the engine
// saw with a circle of radius 3 x sigma round every key point and a radius
// along its orientation. Colour pictures (PNG, PPM) draw each mark in a
// bright colour chosen by the key point's scale over a black outline, so
// marks stay visible on dark and bright areas alike; grey pictures (PGM)
// draw white over black. Pure functions apart from libvips' PNG encoder.
#pragma once

#include <string>
#include <vector>

#include "common/keypoint.h"

namespace draw {

enum class format { unknown, pgm, ppm, png };

// The picture format a file name asks for (by its extension, any case).
format format_of(const std::string& name);

// The file text of the picture of `grey` (width x height samples in 0..1)
// with `count` key records drawn on it; false and `error` on failure.
bool render(const std::vector<float>& grey, int width, int height, const Tarn::Keypoint* keys,
            int count, format f, std::string& file, std::string& error);

}  // namespace draw
