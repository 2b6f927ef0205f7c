/*
 * Turns the mesh into flat vertex and index arrays, packs these and the encoded texture into one
 * binary buffer, and describes them with glTF's tables before writing the whole as one file. The
 * tables refer to each other by position: primitive to accessors and material, accessor to view,
 * material to texture, texture to image and sampler. What is pushed first is therefore number 0,
 * and the literal zeros below rely on that. The helper that appends an array needs the buffer to
 * exist already.
 */
#include "Glb.h"

#include "AtomicWrite.h"

#include <QFileInfo>

#include <tiny_gltf.h>

#include <cstring>
#include <limits>
#include <sstream>

namespace Glb {

namespace {

// Appends `count` values to the buffer, 4-byte aligned, as a view and an accessor.
template <typename T>
int addAccessor(tinygltf::Model &gltf, const std::vector<T> &values, int components, int componentType, int type,
                int target)
{
    tinygltf::Buffer &buffer = gltf.buffers.front();
    // Rounds the end up to a multiple of 4, as glTF wants for 4-byte components: 13 bytes become
    // 16, while 12 stay 12.
    buffer.data.resize((buffer.data.size() + 3) & ~size_t(3));
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = buffer.data.size();
    view.byteLength = values.size() * sizeof(T);
    view.target = target;
    const auto *bytes = reinterpret_cast<const unsigned char *>(values.data());
    buffer.data.insert(buffer.data.end(), bytes, bytes + view.byteLength);
    gltf.bufferViews.push_back(view);

    tinygltf::Accessor accessor;
    accessor.bufferView = int(gltf.bufferViews.size() - 1);
    accessor.componentType = componentType;
    // Counts elements, not numbers: 12 floats of 3 components are 4 positions.
    accessor.count = values.size() / size_t(components);
    accessor.type = type;
    gltf.accessors.push_back(accessor);
    return int(gltf.accessors.size() - 1);
}

} // namespace

bool write(const QString &path, const Usdz::Model &model, QString *error)
{
    const Usdz::EncodedTexture texture = Usdz::encodeTexture(model.texture);
    if (texture.bytes.isEmpty()) {
        *error = QStringLiteral("cannot encode the texture");
        return false;
    }
    // glTF has one index per vertex for every attribute: face-varying coordinates give
    // each face corner a vertex of its own.
    std::vector<float> positions, normals, uvs;
    std::vector<unsigned int> indices;
    const bool perPoint = model.stPerPoint;
    const std::vector<QVector3D> unitNormals = Usdz::unitNormals(model);
    // The list is empty when normals and points differ in number; the mesh then goes out without a
    // NORMAL attribute.
    const bool withNormals = !unitNormals.empty();
    // Keeps the arrays in step: one call adds 3 position values, 3 normal values where there are
    // normals, and 2 coordinates, so a vertex has the same number in each.
    auto addVertex = [&](size_t point, QVector2D st) {
        const QVector3D &p = model.points[point];
        positions.insert(positions.end(), {p.x(), p.y(), p.z()});
        if (withNormals) {
            const QVector3D &n = unitNormals[point];
            normals.insert(normals.end(), {n.x(), n.y(), n.z()});
        }
        uvs.insert(uvs.end(), {st.x(), 1.0f - st.y()}); // glTF's origin is the top left
    };
    if (perPoint) {
        for (size_t i = 0; i < model.points.size(); ++i)
            addVertex(i, model.st[i]);
    }
    size_t corner = 0;
    // Each face becomes a fan about its first corner: a quad with corners 4 to 7 gives 4, 5, 6 and
    // 4, 6, 7. A face of fewer than 3 corners gives no triangle, but its corners are still stepped
    // over so that later faces stay aligned.
    for (const int count : model.faceVertexCounts) {
        for (int k = 1; k + 1 < count; ++k)
            for (const size_t c : {corner, corner + size_t(k), corner + size_t(k) + 1}) {
                if (perPoint) {
                    indices.push_back(unsigned(model.faceVertexIndices[c]));
                } else {
                    // The index is the number of vertices so far, so it must be taken before
                    // addVertex appends. A corner shared by two triangles of a fan is added twice:
                    // a quad makes 6 vertices.
                    indices.push_back(unsigned(positions.size() / 3));
                    addVertex(size_t(model.faceVertexIndices[c]), model.st[c]);
                }
            }
        corner += size_t(count);
    }

    tinygltf::Model gltf;
    gltf.asset.version = "2.0";
    gltf.asset.generator = "Elomir Capture";
    gltf.buffers.emplace_back();

    tinygltf::Primitive primitive;
    primitive.mode = TINYGLTF_MODE_TRIANGLES;
    const int position = addAccessor(gltf, positions, 3, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3,
                                     TINYGLTF_TARGET_ARRAY_BUFFER);
    // glTF requires the bounds of POSITION. Starting from the infinities lets the first vertex
    // replace both.
    std::vector<double> lo(3, std::numeric_limits<double>::infinity()), hi(3, -std::numeric_limits<double>::infinity());
    for (size_t i = 0; i < positions.size(); ++i) {
        // Positions lie flat as x, y, z, so i % 3 is the axis: value 7 is the y of vertex 2.
        lo[i % 3] = std::min(lo[i % 3], double(positions[i]));
        hi[i % 3] = std::max(hi[i % 3], double(positions[i]));
    }
    gltf.accessors[size_t(position)].minValues = lo;
    gltf.accessors[size_t(position)].maxValues = hi;
    primitive.attributes["POSITION"] = position;
    if (withNormals)
        primitive.attributes["NORMAL"] = addAccessor(gltf, normals, 3, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3,
                                                     TINYGLTF_TARGET_ARRAY_BUFFER);
    primitive.attributes["TEXCOORD_0"] = addAccessor(gltf, uvs, 2, TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC2,
                                                     TINYGLTF_TARGET_ARRAY_BUFFER);
    primitive.indices = addAccessor(gltf, indices, 1, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, TINYGLTF_TYPE_SCALAR,
                                    TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
    primitive.material = 0;

    std::vector<unsigned char> image(texture.bytes.begin(), texture.bytes.end());
    tinygltf::Image picture;
    picture.name = "diffuse";
    picture.mimeType = texture.mimeType.toStdString();
    // The picture goes into the same buffer, so the file needs no image beside it. Its view has no
    // target, as it holds neither vertices nor indices.
    picture.bufferView = [&] {
        std::vector<unsigned char> &data = gltf.buffers.front().data;
        data.resize((data.size() + 3) & ~size_t(3));
        tinygltf::BufferView view;
        view.buffer = 0;
        view.byteOffset = data.size();
        view.byteLength = image.size();
        data.insert(data.end(), image.begin(), image.end());
        gltf.bufferViews.push_back(view);
        return int(gltf.bufferViews.size() - 1);
    }();
    gltf.images.push_back(picture);
    tinygltf::Sampler sampler;
    sampler.magFilter = TINYGLTF_TEXTURE_FILTER_LINEAR;
    sampler.minFilter = TINYGLTF_TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR;
    sampler.wrapS = TINYGLTF_TEXTURE_WRAP_CLAMP_TO_EDGE;
    sampler.wrapT = TINYGLTF_TEXTURE_WRAP_CLAMP_TO_EDGE;
    gltf.samplers.push_back(sampler);
    tinygltf::Texture diffuse;
    diffuse.source = 0;
    diffuse.sampler = 0;
    gltf.textures.push_back(diffuse);

    tinygltf::Material material;
    material.name = "Material";
    material.pbrMetallicRoughness.baseColorTexture.index = 0;
    // glTF's default is 1, which would make the surface metal.
    material.pbrMetallicRoughness.metallicFactor = 0;
    material.pbrMetallicRoughness.roughnessFactor = 0.8;
    material.doubleSided = model.doubleSided;
    gltf.materials.push_back(material);

    tinygltf::Mesh mesh;
    mesh.name = "Mesh";
    mesh.primitives.push_back(primitive);
    gltf.meshes.push_back(mesh);
    tinygltf::Node node;
    node.name = "Model";
    node.mesh = 0;
    // Our models are in metres, Y up: glTF's own units and axes.
    if (model.metersPerUnit != 1.0)
        node.scale = {model.metersPerUnit, model.metersPerUnit, model.metersPerUnit};
    gltf.nodes.push_back(node);
    tinygltf::Scene scene;
    scene.nodes.push_back(0);
    gltf.scenes.push_back(scene);
    gltf.defaultScene = 0;

    std::ostringstream stream;
    tinygltf::TinyGLTF writer;
    // The two flags ask for no pretty printing and for the binary form. Encoding to memory first
    // means a failure here leaves `path` untouched.
    if (!writer.WriteGltfSceneToStream(&gltf, stream, false, true)) {
        *error = QStringLiteral("cannot encode the glTF model");
        return false;
    }
    const std::string bytes = stream.str();
    return writeAtomically(path, QByteArray::fromStdString(bytes), error);
}

} // namespace Glb
