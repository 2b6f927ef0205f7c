#pragma once

#include "CodeCustomisation.h"
#include "HttpServer.h"
#include "ModelingStatus.h"
#include "ServedModels.h"

#include <QString>

#include <optional>

// The pages people see in a browser: a code's page (the model in 3D and AR, or how its
// model is coming along) and the customisation pages with their forms and downloads.
// Links start at `basePath`, the service's own path. Every text from outside is escaped.
namespace CodePages {

struct CodePage {
    QString id;
    QString basePath;
    QString modelViewerScript; // address of model-viewer's module
    CodeCustomisation customisation;
    std::optional<ServedModels::Files> model; // set: the viewer
    QString sizeSource;                       // where the model's size comes from, for people
    std::optional<ModelingStatus> modeling;   // a take being (or that was) modelled
    QString fileName;                         // a code that stands for a file other than a model
    QString modelError;                       // the model exists but cannot be served
};

HttpResponse codePage(const CodePage &page);

struct CustomisationPage {
    QString id;
    QString kind; // "scale", "banner" or "design"
    QString basePath;
    CodeCustomisation customisation;
    std::optional<ServedModels::Files> model; // for the size the scale page shows
    QString message;                          // after a save: what happened
    bool saved = false;
};

HttpResponse customisationPage(const CustomisationPage &page);
HttpResponse customisationDownload(const QString &id, const QString &kind);
bool isCustomisationKind(const QString &kind);

// "12.3 × 8.1 × 9.6 cm": width × depth × height.
QString sizeText(const QVector3D &metres);

// The model built from a take is named after the take.
QString modelFileName(const QString &takeName);

// A page saying what is missing, for people who follow a link to it.
HttpResponse notFoundPage(const QString &message);

} // namespace CodePages
