#version 440
// The frame's brightness becomes its transparency: white opaque, black clear. The
// colour is white, or black when inverted (dark strokes on a light sheet).
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float inverted;
};
layout(binding = 1) uniform sampler2D source;

void main()
{
    vec4 c = texture(source, qt_TexCoord0);
    float alpha = dot(c.rgb, vec3(0.2126, 0.7152, 0.0722));
    vec3 colour = inverted > 0.5 ? vec3(0.0) : vec3(1.0);
    fragColor = vec4(colour * alpha, alpha) * qt_Opacity;
}
