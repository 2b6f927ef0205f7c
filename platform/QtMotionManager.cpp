/*
 * Turns readings of Qt's rotation sensor into DeviceMotion samples for a single handler. The
 * constructor wires the sensor's signals once, so starting and stopping only swap the handler and
 * switch the sensor. An empty optional tells the handler that no reading could be had.
 */
#include "QtMotionManager.h"

#include <QRotationSensor>
#include <QtMath>

QtMotionManager::QtMotionManager() : sensor_(std::make_unique<QRotationSensor>())
{
    QObject::connect(sensor_.get(), &QRotationSensor::readingChanged, sensor_.get(), [this] {
        if (!handler_)
            return;
        const QRotationReading *reading = sensor_->reading();
        if (!reading) {
            handler_(std::nullopt);
            return;
        }
        handler_(DeviceMotion{qDegreesToRadians(reading->z())});
    });
    QObject::connect(sensor_.get(), &QRotationSensor::sensorError, sensor_.get(), [this](int) {
        if (handler_)
            handler_(std::nullopt);
    });
}

QtMotionManager::~QtMotionManager() = default;

bool QtMotionManager::isDeviceMotionAvailable() const
{
    return sensor_->connectToBackend();
}

void QtMotionManager::setDeviceMotionUpdateInterval(double seconds)
{
    interval_ = seconds;
}

void QtMotionManager::startDeviceMotionUpdates(Handler handler)
{
    handler_ = std::move(handler);
    // The interval is in seconds while the sensor takes whole hertz: 0.01 gives 100. A new
    // interval takes effect at the next start.
    if (interval_ > 0)
        sensor_->setDataRate(qRound(1.0 / interval_));
    sensor_->start();
}

void QtMotionManager::stopDeviceMotionUpdates()
{
    sensor_->stop();
    handler_ = nullptr;
}

bool QtMotionManager::isDeviceMotionActive() const
{
    return sensor_->isActive();
}
