// Checks a glTF or glb with the Khronos glTF validator, an implementation independent of
// ours, and prints its report's counts and messages as one JSON line. Exits 1 on any error
// or when the file cannot be read.
//   node validate-gltf.mjs model.glb
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { createRequire } from 'node:module';

const validator = createRequire(import.meta.url)('gltf-validator');
const file = process.argv[2];
try {
    const report = await validator.validateBytes(new Uint8Array(readFileSync(file)), { uri: basename(file), maxIssues: 50 });
    const issues = report.issues;
    const messages = issues.messages.map((m) => ({ code: m.code, severity: m.severity, pointer: m.pointer, message: m.message }));
    console.log(JSON.stringify({ errors: issues.numErrors, warnings: issues.numWarnings, messages }));
    process.exit(issues.numErrors > 0 ? 1 : 0);
} catch (error) {
    console.log(JSON.stringify({ errors: -1, messages: [{ message: String(error) }] }));
    process.exit(1);
}
