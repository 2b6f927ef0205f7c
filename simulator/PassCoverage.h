#pragma once

#include <QVector3D>

#include <array>

// How far a capture pass has gone around the object: the directions from the object to
// the phone at each shot, by sector of azimuth. A pass is complete when every sector has
// a shot and the shots kept one height band.
class PassCoverage {
public:
    static constexpr int sectors = 24;
    static constexpr double heightBandDegrees = 20.0;

    // `direction`: from the object's centre to the phone, z up.
    void addShot(const QVector3D &direction);
    bool isComplete() const;
    void reset();

private:
    std::array<bool, sectors> seen_{};
    std::array<double, sectors> elevations_{}; // degrees, of each sector's latest shot
};
