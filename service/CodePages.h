#pragma once

#include "CodeStore.h"
#include "HttpServer.h"
#include "ModelingStatus.h"

#include <QString>

#include <optional>

// The pages people see in a browser: a code's page (with its image and, for a video, how
// its model is coming along) and the customisation pages with their downloads. Links
// start at `basePath`, the service's own path.
namespace CodePages {

HttpResponse codePage(const QString &id, const CodeStore::Code &code, const std::optional<ModelingStatus> &modeling,
                      const QString &basePath);
// `kind`: "scale", "banner" or "design".
HttpResponse customisationPage(const QString &id, const QString &kind, const QString &basePath);
HttpResponse customisationDownload(const QString &id, const QString &kind);
bool isCustomisationKind(const QString &kind);

// The model built from a take is named after the take.
QString modelFileName(const QString &takeName);

} // namespace CodePages
