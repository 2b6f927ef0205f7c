#pragma once

#include "PhotogrammetrySession.h"

#include <QObject>

#include <functional>
#include <optional>
#include <variant>

// Wraps the session's output sequence so that reading stops after processingComplete or
// processingCancelled: those are delivered, and nothing the session sends after them is
// read. A failing input ends the sequence quietly. It is its own iterator.
template <typename Sequence = Photogrammetry::OutputStream>
class UntilProcessingCompleteFilter {
public:
    using Element = Photogrammetry::Output;
    // Receives the next element, or none when the sequence has ended.
    using Completion = std::function<void(std::optional<Element>)>;

    explicit UntilProcessingCompleteFilter(Sequence input) : inputSequence(input), iterator(input) {}

    UntilProcessingCompleteFilter makeAsyncIterator() const { return *this; }

    // The answer arrives on `context`'s thread, never synchronously; it is dropped when
    // `context` is destroyed first. This object must outlive the read.
    void next(QObject *context, Completion completion)
    {
        if (completed) {
            QMetaObject::invokeMethod(context, [completion = std::move(completion)] { completion(std::nullopt); },
                                      Qt::QueuedConnection);
            return;
        }
        iterator.next(context, [this, completion = std::move(completion)](typename Sequence::Item item) {
            if (std::holds_alternative<Element>(item)) {
                Element element = std::get<Element>(std::move(item));
                if (element.kind == Element::Kind::ProcessingComplete || element.kind == Element::Kind::ProcessingCancelled)
                    completed = true;
                completion(std::move(element));
                return;
            }
            // The end of the input, or its error (dropped): the sequence is over.
            completed = true;
            completion(std::nullopt);
        });
    }

    // Stops a pending read; its completion will not run.
    void cancelRead() { iterator.cancelRead(); }

    Sequence inputSequence;
    bool completed = false;
    Sequence iterator;
};
