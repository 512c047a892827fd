// The clean zone's geometry, the one both the kernel and the overlay use: its
// centre, its reach, its rotation and its aspect, in square pixels (layer x
// widened by the pixel aspect). The kernel measures a point (x, y) as
//   u = (x - cx) cos + (y - cy) sin,  v = ((y - cy) cos - (x - cx) sin) aspect,
//   t = sqrt(u u + v v) / reach;
// ZonePoint is its inverse. The look model fills the kernel record from it in
// float, the overlay draws from it in double.
#pragma once

#include <algorithm>
#include <cmath>

namespace prismatte {

template <typename T>
struct CleanZone {
    T cx, cy;
    // The distance from the centre to the frame's farthest corner: the zone's
    // radius at a Falloff of 100 %; invReach is its inverse, 0 when it is 0.
    T reach, invReach;
    // The zone's u axis turns by the Shape Rotation from +x toward +y, which
    // is clockwise on screen (y grows downward).
    T cosPhi, sinPhi;
    // The v axis is shorter by this factor: 2 to the power 2 Shape Aspect.
    T aspect;
};

// The distance from (ux, uy) to the farthest corner of the box.
template <typename T>
T CornerDistance(T ux, T uy, T x0, T top, T x1, T bottom)
{
    T dx = std::max(std::fabs(ux - x0), std::fabs(x1 - ux));
    T dy = std::max(std::fabs(uy - top), std::fabs(bottom - uy));
    return std::sqrt(dx * dx + dy * dy);
}

// The zone from its controls: centre in layer px, shapeAspect as a fraction
// (-1 .. 1), rotation in degrees, the frame's edges in layer px.
template <typename T>
CleanZone<T> MakeCleanZone(T centreX, T centreY, T shapeAspect, T rotation, T pixelAspect, T left, T top, T right,
                           T bottom)
{
    constexpr T kPi = static_cast<T>(3.14159265358979323846);
    CleanZone<T> z;
    z.cx = centreX * pixelAspect;
    z.cy = centreY;
    z.reach = CornerDistance(z.cx, z.cy, left * pixelAspect, top, right * pixelAspect, bottom);
    z.invReach = z.reach > T(0) ? T(1) / z.reach : T(0);
    const T phi = kPi * rotation / T(180);
    z.cosPhi = std::cos(phi);
    z.sinPhi = std::sin(phi);
    z.aspect = std::exp2(T(2) * shapeAspect);
    return z;
}

// The point at t of the reach along the zone's angle theta (from its u axis):
// where the kernel measures t.
template <typename T>
void ZonePoint(const CleanZone<T>& z, T t, T theta, T& x, T& y)
{
    const T r = z.reach * t;
    const T u = r * std::cos(theta);
    const T v = r * std::sin(theta) / z.aspect;
    x = u * z.cosPhi - v * z.sinPhi + z.cx;
    y = u * z.sinPhi + v * z.cosPhi + z.cy;
}

} // namespace prismatte
