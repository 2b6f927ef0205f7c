/*
 * Plays a capture session without a camera: the session operations and the test's own pushes both
 * go through pushState(), which stores the value, emits the signal and then feeds the open
 * streams. Counters and recorded arguments are updated before the state moves, so a slot reacting
 * to the change already sees them. The factories pass a test's script to new sessions or record
 * what they were asked to create.
 */
#include "FakeCaptureSession.h"

using ObjectCapture::CaptureState;
using Kind = ObjectCapture::CaptureState::Kind;

void FakeCaptureSession::pushState(CaptureState state)
{
    // Stored before the signal, so a slot that calls state() gets the new value.
    state_ = state;
    emit stateChanged();
    for (auto &stream : stateStreams_)
        stream.push(state);
}

void FakeCaptureSession::pushFailure(ObjectCapture::Error::Code code, const QString &message)
{
    CaptureState failed;
    failed.kind = Kind::failed;
    failed.error = ObjectCapture::Error{code, message};
    pushState(failed);
}

void FakeCaptureSession::pushFeedback(const ObjectCapture::FeedbackSet &feedback)
{
    feedback_ = feedback;
    emit feedbackChanged();
    for (auto &stream : feedbackStreams_)
        stream.push(feedback);
}

void FakeCaptureSession::setShots(int count, bool passCompleted)
{
    // Both values are set before either signal, so no slot sees the new count with the old pass
    // flag.
    shots = count;
    completedPass = passCompleted;
    emit numberOfShotsTakenChanged();
    emit userCompletedScanPassChanged();
}

void FakeCaptureSession::start(const QString &imagesDirectory, const ObjectCapture::Configuration &configuration)
{
    ++startCount;
    startedImagesDirectory = imagesDirectory;
    startedConfiguration = configuration;
    pushState(stateAfterStart.value_or(CaptureState{Kind::ready, {}}));
}

AsyncStream<CaptureState> FakeCaptureSession::stateUpdates()
{
    // Each call adds a stream that gets later pushes; the current state is not replayed, so
    // readers take it from state().
    stateStreams_.append(AsyncStream<CaptureState>());
    return stateStreams_.last();
}

AsyncStream<ObjectCapture::FeedbackSet> FakeCaptureSession::feedbackUpdates()
{
    feedbackStreams_.append(AsyncStream<ObjectCapture::FeedbackSet>());
    return feedbackStreams_.last();
}

bool FakeCaptureSession::startDetecting()
{
    // A refusal leaves the state as it was and notifies nobody.
    if (!detectingStarts)
        return false;
    pushState(CaptureState{Kind::detecting, {}});
    return true;
}

void FakeCaptureSession::startCapturing()
{
    pushState(CaptureState{Kind::capturing, {}});
}

void FakeCaptureSession::requestImageCapture()
{
    ++shots;
    emit numberOfShotsTakenChanged();
}

void FakeCaptureSession::beginNewScanPass()
{
    ++beginNewScanPassCount;
    // Clears the flag without a signal and keeps the shot count, which runs on across passes.
    completedPass = false;
}

void FakeCaptureSession::beginNewScanPassAfterFlip()
{
    ++beginNewScanPassAfterFlipCount;
    completedPass = false;
}

void FakeCaptureSession::finish()
{
    ++finishCount;
    // Two separate pushes, so stream readers get finishing as well as completed.
    pushState(CaptureState{Kind::finishing, {}});
    pushState(CaptureState{Kind::completed, {}});
}

void FakeCaptureSession::cancel()
{
    ++cancelCount;
    pushFailure(ObjectCapture::Error::Code::cancelled);
}

void FakeCaptureSession::pause()
{
    ++pauseCount;
    paused_ = true;
    emit isPausedChanged();
}

void FakeCaptureSession::resume()
{
    ++resumeCount;
    paused_ = false;
    emit isPausedChanged();
}

void FakeCaptureSession::setBoundingBox(const ObjectCapture::BoundingBox &value)
{
    // An empty box, an unchanged one or a call outside detecting is dropped without a signal.
    if (state_.kind != Kind::detecting || value.isEmpty() || value == box)
        return;
    box = value;
    emit boundingBoxChanged();
}

std::unique_ptr<ObjectCapture::Session> FakeCaptureSessionFactory::create()
{
    auto session = std::make_unique<FakeCaptureSession>();
    session->stateAfterStart = stateAfterStart;
    session->holdFeedback(feedbackAtCreation);
    // The caller owns the session; the QPointer only watches it and turns null on its deletion.
    sessions.append(QPointer<FakeCaptureSession>(session.get()));
    return session;
}

std::unique_ptr<Photogrammetry::Session>
FakePhotogrammetrySessionFactory::create(const QString &images, const Photogrammetry::Configuration &config)
{
    // Counted before the throw, so failed attempts are included, while the recorded folder and
    // configuration keep their earlier values.
    ++createCount;
    if (failure)
        throw Photogrammetry::Error(failure->toStdString());
    imagesFolder = images;
    configuration = config;
    return std::make_unique<FakePhotogrammetrySession>();
}
