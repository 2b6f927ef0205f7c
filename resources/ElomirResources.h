#pragma once

// Keeps the compiled-in resources (text catalogue, tutorial videos, pictures) linked
// into static builds; call once before the first lookup.
void initElomirResources();
