// Reads a USD package with TinyUSDZ, an implementation independent of ours, and prints
// what it sees as one JSON line: its meshes (points, faces, texture coordinates), their
// materials and the size of each material's diffuse texture. Exits 1 when it cannot load.
//   node read-usd.mjs model.usdz
import { readFileSync } from 'node:fs';
import { dirname, join, basename } from 'node:path';
import { fileURLToPath } from 'node:url';

// The WebAssembly build is for browsers: it wants a window and no sign of node.
globalThis.window = globalThis;
Object.defineProperty(process, 'versions', { value: {}, configurable: true });

const here = dirname(fileURLToPath(import.meta.url));
const wasm = join(here, 'node_modules', 'tinyusdz', 'tinyusdz.wasm');
const { default: createModule } = await import(join(here, 'node_modules', 'tinyusdz', 'tinyusdz.js'));

const file = process.argv[2];
const native = await createModule({ wasmBinary: readFileSync(wasm) });
const usd = new native.TinyUSDZLoaderNative();
usd.setLoadTextureInNative(true);
const bytes = readFileSync(file);
if (!usd.loadFromBinary(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length), basename(file))) {
    console.log(JSON.stringify({ loaded: false, error: String(usd.error ? usd.error() : '') }));
    process.exit(1);
}

const length = (a) => (a ? a.length : 0);
const meshes = [];
for (let i = 0; i < usd.numMeshes(); ++i) {
    const mesh = usd.getMesh(i);
    const entry = {
        points: length(mesh.points) / 3,
        faceVertexIndices: length(mesh.faceVertexIndices),
        texcoords: length(mesh.texcoords) / 2,
        materialId: mesh.materialId,
    };
    if (mesh.materialId >= 0) {
        const material = usd.getMaterial(mesh.materialId);
        entry.diffuseTexture = material.diffuseColorTextureId;
        if (material.diffuseColorTextureId >= 0) {
            const texture = usd.getTexture(material.diffuseColorTextureId);
            const image = usd.getImage(texture.textureImageId);
            entry.image = { width: image.width, height: image.height };
        }
    }
    meshes.push(entry);
}
console.log(JSON.stringify({ loaded: true, meshes }));
