// Opens code pages of a running Elomir service in headless Chromium (Debian's, driven by
// Playwright) as a person with a phone and one at a desk would, and checks what they see:
// no console error, the model drawn in the viewer where the camera frames it, the AR
// button with both files, the real size matching the glb. Writes a phone-sized and a
// desktop screenshot of each page and prints one JSON line with the figures measured.
//   node code-page.mjs '{"base": "http://127.0.0.1:PORT/", "shots": "DIR",
//     "codes": [{"id": "...", "name": "photo", "modeling": false}],
//     "customise": {"id": "...", "key": "..."}}'
// "modeling": the page first shows the job, then must turn into the viewer by itself.
// "customise": the banner and scale forms are saved and the page must show the result.
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const require = createRequire(join(fileURLToPath(import.meta.url), '../../tools/package.json'));
const { chromium } = require('playwright-core');

const config = JSON.parse(process.argv[2]);
const failures = [];
const figures = {};
const fail = (what) => failures.push(what);
mkdirSync(config.shots, { recursive: true });

const browser = await chromium.launch({
    executablePath: config.chromium || '/usr/bin/chromium',
    headless: true,
    // The sandbox needs user namespaces that root does not get; WebGL runs on SwiftShader.
    args: [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
        '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'],
});

const viewports = {
    phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
    desktop: { viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 },
};

// A page that records what goes wrong and what it loads.
async function openPage(kind, code) {
    const context = await browser.newContext(viewports[kind]);
    const page = await context.newPage();
    const problems = [];
    const loaded = [];
    // Warnings are model-viewer's own about a slow software renderer: errors count.
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console error: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
    page.on('response', async (r) => {
        if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`);
        if (!r.url().startsWith('http'))
            return;
        try { loaded.push({ url: r.url(), bytes: (await r.body()).length }); } catch { /* a redirect or a reload */ }
    });
    // When the model's first frame is drawn: its load event, then the next frame.
    await page.addInitScript(() => {
        document.addEventListener('load', (event) => {
            if (event.target.tagName === 'MODEL-VIEWER')
                requestAnimationFrame(() => requestAnimationFrame(() => { window.firstModelFrameMs = performance.now(); }));
        }, true);
    });
    return { context, page, problems, loaded, code };
}

async function waitForViewer(page, timeoutMs) {
    await page.waitForFunction(() => window.firstModelFrameMs !== undefined
        && document.getElementById('viewer')?.modelIsVisible === true, null, { timeout: timeoutMs, polling: 250 });
}

// The viewer's own rendering: how much of it differs from its empty background and where.
async function viewerPixels(page) {
    return page.evaluate(async () => {
        const viewer = document.getElementById('viewer');
        const url = viewer.toDataURL('image/png');
        const image = new Image();
        image.src = url;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = image.width;
        canvas.height = image.height;
        const g = canvas.getContext('2d');
        g.drawImage(image, 0, 0);
        const { data, width, height } = g.getImageData(0, 0, canvas.width, canvas.height);
        const bg = [data[0], data[1], data[2], data[3]];
        let count = 0, minX = width, minY = height, maxX = -1, maxY = -1;
        for (let y = 0; y < height; ++y)
            for (let x = 0; x < width; ++x) {
                const i = (y * width + x) * 4;
                const d = Math.abs(data[i] - bg[0]) + Math.abs(data[i + 1] - bg[1]) + Math.abs(data[i + 2] - bg[2]) + Math.abs(data[i + 3] - bg[3]);
                if (d > 24) {
                    ++count;
                    minX = Math.min(minX, x); maxX = Math.max(maxX, x);
                    minY = Math.min(minY, y); maxY = Math.max(maxY, y);
                }
            }
        return { width, height, fraction: count / (width * height), box: [minX, minY, maxX, maxY] };
    });
}

// Width x depth x height in cm from the glb's position bounds, as the page writes it.
async function sizeOfGlb(url) {
    const bytes = new Uint8Array(await (await fetch(url)).arrayBuffer());
    const view = new DataView(bytes.buffer);
    const jsonLength = view.getUint32(12, true);
    const gltf = JSON.parse(new TextDecoder().decode(bytes.subarray(20, 20 + jsonLength)));
    const position = gltf.accessors[gltf.meshes[0].primitives[0].attributes.POSITION];
    const [w, h, d] = [0, 1, 2].map((i) => position.max[i] - position.min[i]);
    const base = [(position.max[0] + position.min[0]) / 2, position.min[1], (position.max[2] + position.min[2]) / 2];
    const cm = (m) => (m * 100).toFixed(1);
    return { text: `${cm(w)} × ${cm(d)} × ${cm(h)} cm`, base, bytes: bytes.length };
}

async function checkViewer(opened, name, kind) {
    const { page } = opened;
    const attributes = await page.evaluate(() => {
        const v = document.getElementById('viewer');
        return { src: v.src, iosSrc: v.iosSrc, arModes: v.getAttribute('ar-modes'), arScale: v.getAttribute('ar-scale'),
            button: !!v.querySelector('[slot="ar-button"]')?.textContent.includes('View in AR'),
            size: document.getElementById('size')?.textContent, title: document.title };
    });
    if (attributes.arModes !== 'webxr scene-viewer quick-look' || attributes.arScale !== 'fixed' || !attributes.button)
        fail(`${name} ${kind}: the AR button or its modes are missing: ${JSON.stringify(attributes)}`);
    for (const [file, type] of [[attributes.src, 'model/gltf-binary'], [attributes.iosSrc, 'model/vnd.usdz+zip']]) {
        const reply = await fetch(new URL(file, page.url()));
        if (reply.status !== 200 || reply.headers.get('content-type') !== type)
            fail(`${name} ${kind}: ${file} answers ${reply.status} ${reply.headers.get('content-type')}`);
    }
    const glb = await sizeOfGlb(new URL(attributes.src, page.url()));
    if (attributes.size !== glb.text)
        fail(`${name} ${kind}: the page says ${attributes.size}, the glb measures ${glb.text}`);
    if (glb.base.some((c) => Math.abs(c) > 1e-4))
        fail(`${name}: the glb's base is not centred on the origin: ${glb.base}`);
    const pixels = await viewerPixels(page);
    const [x0, y0, x1, y1] = pixels.box;
    const centre = [(x0 + x1) / 2 / pixels.width, (y0 + y1) / 2 / pixels.height];
    const span = Math.max((x1 - x0) / pixels.width, (y1 - y0) / pixels.height);
    if (pixels.fraction < 0.02 || Math.abs(centre[0] - 0.5) > 0.15 || Math.abs(centre[1] - 0.5) > 0.2 || span < 0.25)
        fail(`${name} ${kind}: the viewer does not show the model framed: ${JSON.stringify({ ...pixels, centre, span })}`);
    return { glb, pixels: { fraction: +pixels.fraction.toFixed(3), centre: centre.map((c) => +c.toFixed(2)), span: +span.toFixed(2) } };
}

async function visit(code) {
    const url = new URL(code.id, config.base).toString();
    const result = {};
    for (const kind of ['phone', 'desktop']) {
        const opened = await openPage(kind, code);
        const { page, problems, loaded } = opened;
        const start = Date.now();
        await page.goto(url);
        if (code.modeling && kind === 'phone') {
            const text = await page.textContent('#modeling').catch(() => null);
            if (!text || !text.includes('The 3D model is being built from the video'))
                fail(`${code.name}: the page does not show the job while it runs: ${text}`);
            else
                await page.screenshot({ path: join(config.shots, `${code.name}-modeling-phone.png`) });
            // No reload from here: the page turns into the viewer by itself.
            await page.waitForSelector('#viewer', { timeout: config.modelingTimeoutMs || 600000 });
        }
        try {
            await waitForViewer(page, 60000);
        } catch {
            fail(`${code.name} ${kind}: the model was not drawn: ${problems.join('; ')}`);
            await page.screenshot({ path: join(config.shots, `${code.name}-${kind}.png`) });
            await opened.context.close();
            continue;
        }
        const checked = await checkViewer(opened, code.name, kind);
        await page.screenshot({ path: join(config.shots, `${code.name}-${kind}.png`) });
        if (problems.length)
            fail(`${code.name} ${kind}: ${problems.join('; ')}`);
        if (kind === 'phone') {
            const viewerModule = loaded.filter((r) => r.url.includes('/assets/model-viewer-'));
            const models = loaded.filter((r) => /\/model\.(glb|usdz)$/.test(r.url));
            const rest = loaded.filter((r) => !viewerModule.includes(r) && !models.includes(r));
            result.pageBytesWithoutViewer = rest.reduce((n, r) => n + r.bytes, 0);
            result.pageFiles = rest.map((r) => new URL(r.url).pathname + ' ' + r.bytes);
            result.viewerModuleBytes = viewerModule.reduce((n, r) => n + r.bytes, 0);
            result.glbBytes = checked.glb.bytes;
            result.loadedInMs = Date.now() - start;
        }
        // From the (last) navigation's start; a page that reloaded itself is timed from the reload.
        result[`${kind}FirstModelFrameMs`] = Math.round(await page.evaluate(() => window.firstModelFrameMs));
        result[`${kind}Pixels`] = checked.pixels;
        // On a wide screen the code stands beside the viewer; on a phone it would only be in the way.
        const scanShown = await page.isVisible('#scan');
        if (scanShown !== (kind === 'desktop'))
            fail(`${code.name} ${kind}: the code beside the viewer is ${scanShown ? 'shown' : 'hidden'}`);
        await opened.context.close();
    }
    // Without JavaScript the page still offers both files.
    const plain = await browser.newContext({ ...viewports.phone, javaScriptEnabled: false });
    const page = await plain.newPage();
    await page.goto(url);
    const offered = await page.evaluate(() => ['glb', 'usdz'].map((id) => document.getElementById(id)?.getAttribute('href')));
    if (!offered[0]?.endsWith('/model.glb') || !offered[1]?.endsWith('/model.usdz') || !(await page.isVisible('#usdz')))
        fail(`${code.name} without JavaScript: the files offered are ${offered}`);
    await plain.close();
    figures[code.name] = result;
}

// The owner saves a banner and a height through the forms; the page shows both.
async function customise({ id, key }) {
    const { context, page, problems } = await openPage('phone');
    const title = 'Grandma\'s <b>teapot</b>';
    await page.goto(new URL(`apis/bannercustomization.php?id=${id}`, config.base).toString());
    await page.fill('input[name=title]', title);
    await page.fill('input[name=callToAction]', 'Ask for it');
    await page.fill('input[name=apiKey]', key);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    const saved = await page.textContent('#message');
    if (saved !== 'Saved.')
        fail(`the banner form says: ${saved}`);
    await page.screenshot({ path: join(config.shots, 'banner-form-phone.png') });
    await page.goto(new URL(`apis/scale3dmodel.php?id=${id}`, config.base).toString());
    await page.fill('input[name=heightCm]', '40');
    await page.fill('input[name=apiKey]', key);
    await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    await page.goto(new URL(id, config.base).toString());
    await waitForViewer(page, 60000);
    const shown = await page.evaluate(() => ({ title: document.getElementById('title').textContent,
        bold: document.querySelectorAll('h1 b').length, call: document.getElementById('call-to-action')?.textContent,
        size: document.getElementById('size').textContent, iosSrc: document.getElementById('viewer').getAttribute('ios-src') }));
    if (shown.title !== title || shown.bold !== 0 || shown.call !== 'Ask for it')
        fail(`the page does not show the banner as saved: ${JSON.stringify(shown)}`);
    if (!shown.size.endsWith('× 40.0 cm'))
        fail(`the page does not show the height saved: ${shown.size}`);
    if (!shown.iosSrc.includes('#checkoutTitle=') || !shown.iosSrc.includes('callToAction=Ask%20for%20it'))
        fail(`Quick Look's banner is not in the USDZ address: ${shown.iosSrc}`);
    await page.screenshot({ path: join(config.shots, 'customised-phone.png') });
    if (problems.length)
        fail(`customised page: ${problems.join('; ')}`);
    await context.close();
}

try {
    // The codes whose model is ready first; a take being modelled goes last.
    for (const code of [...config.codes].sort((a, b) => Number(!!a.modeling) - Number(!!b.modeling)))
        await visit(code);
    if (config.customise)
        await customise(config.customise);
} catch (error) {
    fail(String(error && error.stack || error));
} finally {
    await browser.close();
}
console.log(JSON.stringify({ failures, figures }));
process.exit(failures.length ? 1 : 0);
