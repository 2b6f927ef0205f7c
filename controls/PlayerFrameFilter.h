#pragma once

#include "PlayerView.h"

#include <QImage>

// What one video frame becomes before it is drawn, by the item's filter:
// - maskToAlpha: the frame's brightness becomes its transparency (white opaque, black
//   clear), the colour white;
// - blendWithMask: the frame's upper half is the picture and its lower half a grey-level
//   mask; the picture shows where the mask is white and is clear where it is black.
// Inverted turns the result's colours (dark strokes on a light sheet), alpha kept.
// The result is premultiplied ARGB.
QImage filterPlayerFrame(const QImage &frame, PlayerItem::Filter filter, bool isInverted);
