/*
 * Records a simulated walk round the object into a video file and waits for the outcome. The
 * camera is set up first and the phone put on its circle; then phone and scheduler advance in
 * turn, one frame time each, until the take is long enough.
 */
#include "SimulatedTake.h"

#include "SimulatedVideoDevices.h"
#include "SimulatedWorld.h"

#include <future>

std::optional<QString> SimulatedTake::record(const QString &path, std::shared_ptr<SimulatedWorld> world) const
{
    ManualScheduler scheduler;
    SimulatedCamera::Profile profile;
    profile.frameSize = frameSize;
    profile.framesPerSecond = framesPerSecond;
    const auto camera = SimulatedVideoDevices::makeCamera(scheduler, world, profile);
    if (!camera->createDeviceInput())
        return QStringLiteral("the simulated camera has no input");
    camera->addInputAndMovieOutput();
    camera->setMovieOrientationPortrait();
    camera->startRunning();

    AutopilotSettings pace;
    pace.degreesPerSecond = degreesPerSecond;
    SimulatedPhone &phone = world->phone();
    phone.setAutopilot(pace);
    phone.beginPass(0);
    phone.placeOnCircle();

    // Shared with the callback, so the promise still exists if the writer reports after the wait
    // below has given up.
    auto written = std::make_shared<std::promise<std::optional<QString>>>();
    std::future<std::optional<QString>> result = written->get_future();
    camera->startRecording(path, [written](const QString &, const std::optional<QString> &error) { written->set_value(error); });
    // Whole milliseconds: 30 frames per second give steps of 33 ms.
    const auto step = std::chrono::milliseconds(1000 / std::max(1, framesPerSecond));
    for (double t = 0; t < seconds; t += step.count() / 1000.0) {
        phone.advance(step.count() / 1000.0);
        scheduler.advance(step);
    }
    camera->stopRecording();
    // The writer finishes on its own thread.
    if (result.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
        return QStringLiteral("the take was not finished in time");
    return result.get();
}
