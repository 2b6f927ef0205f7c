/*
 * Registers the compiled-in resource with Qt when called.
 */
#include "ElomirResources.h"

#include <QtGlobal>

void initElomirResources()
{
    Q_INIT_RESOURCE(elomir_i18n);
}
