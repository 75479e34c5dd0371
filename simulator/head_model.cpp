// SPDX-License-Identifier: LGPL-2.1-or-later
// Motion model of the virtual head.
#include "head_model.h"

#include <algorithm>
#include <cmath>

namespace velmora_sim {

namespace {

// Moves three independent axes toward their targets in time steps and derives the field of view
// from the magnification. MoveTo gives each axis a clamped target and a speed, repeated Step calls
// advance the positions, and Place sets position and target together so that nothing moves.
constexpr double kWideHfovDeg = 60.0;
constexpr double kAspect = 9.0 / 16.0;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

double Axis::Clamp(double value) const {
  return std::min(std::max(value, limits_.min), limits_.max);
}

void Axis::Place(double value) {
  position_ = Clamp(value);
  target_ = position_;
}

void Axis::SetTarget(double value, int speed_percent) {
  target_ = Clamp(value);
  speed_percent = std::min(std::max(speed_percent, 1), 100);
  speed_ = limits_.speed * speed_percent / 100.0;
}

void Axis::SetVelocity(double fraction) {
  fraction = std::min(std::max(fraction, -1.0), 1.0);
  // Without this, zero would select the lower limit at speed 0, and the axis would count as moving
  // without ever arriving.
  if (fraction == 0.0) return Stop();
  target_ = fraction > 0 ? limits_.max : limits_.min;
  speed_ = limits_.speed * std::fabs(fraction);
}

void Axis::Step(double seconds) {
  if (!moving() || seconds <= 0.0) return;
  double reach = speed_ * seconds;
  double distance = target_ - position_;
  // Landing exactly matters because moving() compares with !=. At speed 10 and steps of 0.1 s, a
  // move from 0 to 2.5 goes 1, 2, 2.5.
  if (std::fabs(distance) <= reach)
    position_ = target_;
  else
    position_ += distance > 0 ? reach : -reach;
}

HeadModel::HeadModel(const AxisLimits &pan, const AxisLimits &tilt, const AxisLimits &zoom)
    : pan_(pan), tilt_(tilt), zoom_(zoom) {}

HeadPosition HeadModel::position() const {
  return HeadPosition{pan_.position(), tilt_.position(), zoom_.position()};
}

void HeadModel::Place(const HeadPosition &where) {
  pan_.Place(where.pan);
  tilt_.Place(where.tilt);
  zoom_.Place(where.zoom);
}

void HeadModel::MoveTo(const HeadPosition &target, int speed_percent) {
  pan_.SetTarget(target.pan, speed_percent);
  tilt_.SetTarget(target.tilt, speed_percent);
  zoom_.SetTarget(target.zoom, speed_percent);
}

void HeadModel::Step(double seconds) {
  pan_.Step(seconds);
  tilt_.Step(seconds);
  zoom_.Step(seconds);
}

double HeadModel::HorizontalFov(double magnification) {
  if (magnification < 1e-6) magnification = 1e-6;
  // Magnification divides the tangent of the half angle, not the angle: 2x gives about 32.2
  // degrees, not 30.
  double half = std::tan(kWideHfovDeg / 2.0 * kPi / 180.0) / magnification;
  return 2.0 * std::atan(half) * 180.0 / kPi;
}

double HeadModel::VerticalFov(double magnification) {
  if (magnification < 1e-6) magnification = 1e-6;
  double half = std::tan(kWideHfovDeg / 2.0 * kPi / 180.0) * kAspect / magnification;
  return 2.0 * std::atan(half) * 180.0 / kPi;
}

}  // namespace velmora_sim
