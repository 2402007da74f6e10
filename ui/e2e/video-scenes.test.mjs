// The Video Scenes page in Chromium with fake camera devices against the real
// program, whose cameras are PipeWire nodes of a private PipeWire daemon.
//   ODB_BINARY=/path/to/orvanta-desk-bridge node --test e2e/video-scenes.test.mjs
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdir, open, readFile, readdir, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { createInterface } from 'node:readline';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, test } from 'node:test';
import { useProgram, waitFor } from './harness.mjs';

// A PipeWire daemon of its own: native protocol, client nodes, access, link
// factory; no session bus and no session manager.
const pipewireConfig = `context.properties = {
    core.daemon = true
    core.name = odb-e2e-pipewire
    support.dbus = false
    mem.allow-mlock = false
}
context.spa-libs = {
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-link-factory }
]
`;
let pipewire;
async function startPipeWire(sandbox) {
  const folder = path.join(sandbox.root, 'pipewire');
  const runtime = path.join(folder, 'runtime');
  await mkdir(runtime, { recursive: true, mode: 0o700 });
  await writeFile(path.join(folder, 'pipewire.conf'), pipewireConfig);
  const env = { ...sandbox.env, XDG_RUNTIME_DIR: runtime, PIPEWIRE_RUNTIME_DIR: runtime, HOME: folder };
  delete env.PIPEWIRE_REMOTE;
  pipewire = spawn('pipewire', ['-c', path.join(folder, 'pipewire.conf')], { env, stdio: 'ignore' });
  const remote = path.join(runtime, 'odb-e2e-pipewire');
  await waitFor('the PipeWire daemon', () =>
    new Promise((resolve) => {
      const socket = connect(remote, () => {
        socket.end();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    }),
  { timeout: 20000 });
  sandbox.env.PIPEWIRE_REMOTE = remote;
  return remote;
}
after(() => pipewire?.kill('SIGTERM'));

let pipewireRemote;
const run = useProgram({
  prepare: async (sandbox) => {
    pipewireRemote = await startPipeWire(sandbox);
  },
  // A fake camera at 30 frames/s, the scene's rate: every frame the pump
  // composes can then be a new picture.
  browserArguments: ['--use-fake-device-for-media-stream=fps=30', '--use-fake-ui-for-media-stream'],
});
const { step } = run;

// Every call the page makes to the core, as it makes it.
function recordCalls(page) {
  const calls = [];
  page.on('request', (request) => {
    const match = /\/invoke\/([^/?]+)$/.exec(new URL(request.url()).pathname);
    if (!match || request.method() !== 'POST') return;
    const command = decodeURIComponent(match[1]);
    if (command === 'send_virtual_frame') return;
    calls.push({ command, args: request.postDataJSON() ?? {} });
  });
  return calls;
}

async function storedScenes() {
  const { status, body } = await run.program.request('POST', '/invoke/get_virtual_cameras', {});
  assert.equal(status, 200, JSON.stringify(body));
  return body;
}

// The sequence number in the header of the camera's frame file: one more for
// every frame the program wrote for the camera.
async function frameSequence() {
  const folder = path.join(run.sandbox.folders.runtime, 'OrvantaVCam');
  const name = (await readdir(folder)).find((entry) => /^frame-.*\.bin$/.test(entry));
  assert.ok(name, 'a frame file');
  const file = await open(path.join(folder, name), 'r');
  try {
    const header = Buffer.alloc(40);
    await file.read(header, 0, 40, 0);
    return { width: header.readUInt32LE(4), height: header.readUInt32LE(8), sequence: header.readBigUInt64LE(16) };
  } finally {
    await file.close();
  }
}

// The camera consumer of the tests (tests/support/pipewire_frame_count),
// built beside the program.
const frameCounter =
  process.env.ODB_FRAME_COUNTER ||
  path.join(path.dirname(process.env.ODB_BINARY ?? '.'), '..', 'tests', 'pipewire_frame_count');

// The PipeWire node of the scene's camera, by its name.
function cameraNodeName() {
  const dump = spawnSync('pw-dump', { env: { ...process.env, PIPEWIRE_REMOTE: pipewireRemote }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const names = JSON.parse(dump.stdout)
    .filter((object) => object.type === 'PipeWire:Interface:Node')
    .map((node) => node.info?.props?.['node.name'])
    .filter((name) => typeof name === 'string' && name.startsWith('orvanta-vcam.'));
  assert.equal(names.length, 1, JSON.stringify(names));
  return names[0];
}

// Links a consumer to the camera and counts what it receives over `seconds`:
// `started` runs once the consumer has its first frame and counts.
async function countAtCamera(seconds, started) {
  const child = spawn(frameCounter, [pipewireRemote, cameraNodeName(), String(seconds)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let result;
  let begun;
  for await (const line of createInterface({ input: child.stdout })) {
    if (line === 'counting') begun = await started();
    else if (line.startsWith('{')) result = JSON.parse(line);
  }
  const code = await exited;
  assert.equal(code, 0, `the frame counter: ${errors}`);
  assert.ok(result, `the frame counter gave no count: ${errors}`);
  return { ...result, begun };
}

// CPU seconds used so far by the renderer processes of this run's browser
// (every thread: the page's main thread, its workers, its compositor): the
// processes under the browser process of this run's profile.
async function rendererSeconds() {
  const profile = run.sandbox.folders.browser;
  const processes = [];
  for (const pid of (await readdir('/proc')).filter((entry) => /^\d+$/.test(entry))) {
    try {
      // Chromium's child processes rewrite their command line as one text.
      const command = (await readFile(`/proc/${pid}/cmdline`, 'utf8')).replaceAll('\0', ' ');
      const fields = (await readFile(`/proc/${pid}/stat`, 'utf8')).split(') ')[1].split(' ');
      processes.push({ pid: Number(pid), parent: Number(fields[1]), command, seconds: (Number(fields[11]) + Number(fields[12])) / 100 });
    } catch {
      // the process ended meanwhile
    }
  }
  const ours = new Set(
    processes
      .filter(({ command }) => command.includes(`--user-data-dir=${profile} `) && !command.includes('--type='))
      .map(({ pid }) => pid),
  );
  // Children come after their parents often enough; go round until nothing is added.
  for (let added = true; added; ) {
    added = false;
    for (const { pid, parent } of processes)
      if (!ours.has(pid) && ours.has(parent)) {
        ours.add(pid);
        added = true;
      }
  }
  return processes
    .filter(({ pid, command }) => ours.has(pid) && command.includes('--type=renderer'))
    .reduce((sum, { seconds }) => sum + seconds, 0);
}

// Width and height of a baseline or progressive JPEG, from its SOF segment.
function jpegSize(bytes) {
  assert.deepEqual(bytes.slice(0, 2), [0xff, 0xd8], 'a JPEG file');
  let at = 2;
  while (at + 9 < bytes.length) {
    assert.equal(bytes[at], 0xff);
    const marker = bytes[at + 1];
    const length = (bytes[at + 2] << 8) | bytes[at + 3];
    if (marker === 0xc0 || marker === 0xc2) return { height: (bytes[at + 5] << 8) | bytes[at + 6], width: (bytes[at + 7] << 8) | bytes[at + 8] };
    at += 2 + length;
  }
  throw new Error('no frame header in the JPEG');
}

function median(values) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}
const sendMilliseconds = [];
let sendOfCameraScene = [];
let cameraFrameBytes = 0;

// Runs in the page: the steps of one frame, each timed on its own (the
// scene stopped, so nothing else competes), medians in milliseconds. The
// JSON text is written as lib/jsonText.ts writes it.
async function frameStepProbe({ frames, bytes }) {
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const video = [...document.querySelectorAll('video')].find((candidate) => candidate.videoWidth > 0);
  if (!video) throw new Error('no playing camera video');
  const canvas = document.createElement('canvas');
  canvas.width = 1920;
  canvas.height = 1080;
  const context = canvas.getContext('2d');
  const worker = new Worker(
    URL.createObjectURL(
      new Blob(
        [
          `let canvas, context;
          onmessage = async ({ data: picture }) => {
            const start = performance.now();
            canvas ??= new OffscreenCanvas(picture.width, picture.height);
            context ??= canvas.getContext('2d');
            context.globalCompositeOperation = 'copy';
            context.drawImage(picture, 0, 0);
            picture.close();
            const copied = performance.now();
            const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.85 });
            await blob.arrayBuffer();
            postMessage({ copy: copied - start, jpeg: performance.now() - copied });
          };`,
        ],
        { type: 'text/javascript' },
      ),
    ),
  );
  const compose = [];
  const encode = [];
  const snapshot = [];
  const workerCopy = [];
  const workerJpeg = [];
  for (let i = 0; i < frames; i += 1) {
    // A new camera picture each time: the fake camera gives one every 33 ms.
    await new Promise((resolve) => setTimeout(resolve, 50));
    let start = performance.now();
    context.clearRect(0, 0, 1920, 1080);
    context.drawImage(video, 0, 0, 1920, 1080);
    compose.push(performance.now() - start);
    start = performance.now();
    const picture = await createImageBitmap(canvas);
    snapshot.push(performance.now() - start);
    const answer = new Promise((resolve) => (worker.onmessage = ({ data }) => resolve(data)));
    worker.postMessage(picture, [picture]);
    const { copy, jpeg } = await answer;
    encode.push(performance.now() - start);
    workerCopy.push(copy);
    workerJpeg.push(jpeg);
  }
  worker.terminate();

  const table = Array.from({ length: 256 }, (_, value) => Uint8Array.from(`${value},`, (c) => c.charCodeAt(0)));
  const latin1 = new TextDecoder('latin1');
  const textTimes = (length) => {
    const jpeg = Uint8Array.from({ length }, (_, i) => (i * 7919 + (i >> 3)) & 255);
    const tableText = [];
    const stringifyText = [];
    for (let i = 0; i < frames; i += 1) {
      let start = performance.now();
      const out = new Uint8Array(jpeg.length * 4 + 1);
      out[0] = 0x5b;
      let at = 1;
      for (let k = 0; k < jpeg.length; k += 1) {
        const digits = table[jpeg[k]];
        for (let j = 0; j < digits.length; j += 1) out[at++] = digits[j];
      }
      out[at - 1] = 0x5d;
      const fromTable = latin1.decode(out.subarray(0, at));
      tableText.push(performance.now() - start);
      start = performance.now();
      const fromStringify = JSON.stringify(Array.from(jpeg));
      stringifyText.push(performance.now() - start);
      if (fromTable !== fromStringify) throw new Error('the two texts differ');
    }
    return [median(tableText), median(stringifyText)];
  };
  const [tableText, stringifyText] = textTimes(bytes);
  const [largeTableText, largeStringifyText] = textTimes(300000);
  return {
    frames,
    bytes,
    video: `${video.videoWidth}x${video.videoHeight}`,
    compose: median(compose),
    encode: median(encode),
    snapshot: median(snapshot),
    workerCopy: median(workerCopy),
    workerJpeg: median(workerJpeg),
    tableText,
    stringifyText,
    largeTableText,
    largeStringifyText,
  };
}

test('scenes are added, renamed, edited, started and stopped; 1920x1080 JPEG frames reach the camera', { timeout: 240000 }, async () => {
  const { page } = run.browser;
  const calls = recordCalls(page);
  // The first frames as the page sent them, seen without holding them up.
  const sentFrames = [];
  page.on('request', (request) => {
    if (sentFrames.length < 3 && new URL(request.url()).pathname.endsWith('/invoke/send_virtual_frame'))
      sentFrames.push(request.postDataJSON());
  });
  const callsOf = (command) => calls.filter((call) => call.command === command);
  const layersStored = async () => (await storedScenes()).outputs[0]?.layers ?? [];

  await step('open the Video Scenes page', async () => {
    await page.goto(run.pageAddress('/', 'main'));
    await page.getByTestId('tab-virtual-cameras').click();
    await page.getByText('No scenes added yet.').waitFor();
  });

  await step('add a scene', async () => {
    await page.getByRole('button', { name: '+ Add Scene' }).click();
    await page.getByTestId('add-scene-name').fill('  Desk  ');
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByTestId('scene-name').filter({ hasText: 'Desk' }).waitFor();
    assert.deepEqual(callsOf('add_camera_input')[0].args, { name: 'Desk', deviceId: null });
    // The scene's camera is a node of the PipeWire daemon.
    const dump = spawnSync('pw-dump', { env: { ...process.env, PIPEWIRE_REMOTE: pipewireRemote }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    assert.match(dump.stdout, /Orvanta - Desk/);
  });
  const sceneId = (await storedScenes()).inputs[0].id;

  await step('rename it in Scene Settings when the field loses focus', async () => {
    await page.getByTestId('scene-settings').click();
    await page.getByTestId('scene-settings-name').fill(' Studio ');
    await page.getByTestId('scene-settings-name').press('Tab');
    await waitFor('the rename', () => callsOf('rename_scene').length === 1);
    assert.deepEqual(callsOf('rename_scene')[0].args, { id: sceneId, name: 'Studio' });
    await page.getByTestId('scene-settings-close').click();
    await page.getByTestId('scene-name').filter({ hasText: 'Studio' }).waitFor();
  });

  await step('add a camera layer (the fake device) and a text layer in the editor', async () => {
    await page.getByTestId('edit-layers').click();
    await page.getByTestId('layer-editor').waitFor();
    // A new camera layer takes the first video input the editor has listed, so wait for the list.
    await page.locator('[data-testid="layer-editor"]:not([data-video-inputs="0"])').waitFor();
    await page.getByTestId('add-layer').click();
    await page.getByTestId('add-camera_source').click();
    await waitFor('the camera layer saved', async () => (await layersStored()).length === 1);
    assert.ok((await layersStored())[0].source_id, 'the first video input is the layer source');
    await page.getByTestId('add-layer').click();
    await page.getByTestId('add-color').click();
    await waitFor('the colour layer saved', async () => (await layersStored()).length === 2);
  });

  await step('resize the colour layer with the se handle, then drag it: one save per drag', async () => {
    const canvas = page.getByTestId('editor-canvas');
    const box = await canvas.boundingBox();
    const scale = box.width / 960;
    const at = (x, y) => [box.x + x * scale, box.y + y * scale];
    // The new colour layer is selected and covers the frame; shrink it from its se corner.
    const before = callsOf('update_virtual_camera_layers').length;
    await page.mouse.move(...at(958, 538));
    await page.mouse.down();
    for (let i = 1; i <= 10; i += 1) await page.mouse.move(...at(958 - 48 * i, 538 - 27 * i));
    await page.mouse.up();
    await waitFor('the resize saved', () => callsOf('update_virtual_camera_layers').length === before + 1);
    await waitFor('the resize stored', async () => (await layersStored())[1].transform.width < 0.9);
    const resized = (await layersStored())[1].transform;
    assert.ok(Math.abs(resized.width - 0.5) < 0.02 && Math.abs(resized.height - 0.5) < 0.02, JSON.stringify(resized));

    await page.mouse.move(...at(240, 135));
    await page.mouse.down();
    for (let i = 1; i <= 10; i += 1) await page.mouse.move(...at(240 + 24 * i, 135 + 13.5 * i));
    await page.mouse.up();
    await waitFor('the move saved', () => callsOf('update_virtual_camera_layers').length === before + 2);
    await waitFor('the move stored', async () => (await layersStored())[1].transform.x > 0.1);
    const moved = (await layersStored())[1].transform;
    assert.ok(Math.abs(moved.x - 0.25) < 0.02 && Math.abs(moved.y - 0.25) < 0.02, JSON.stringify(moved));
    await page.getByTestId('layer-editor-close').click();
    await page.getByTestId('layer-editor').waitFor({ state: 'detached' });
  });

  await step('start the scene: 1920x1080 JPEG frames at the output rate, measured', async () => {
    const client = await page.context().newCDPSession(page);
    await client.send('Performance.enable');
    const taskSeconds = async () =>
      (await client.send('Performance.getMetrics')).metrics.find((metric) => metric.name === 'TaskDuration').value;

    await page.getByTestId('toggle-scene').click();
    await page.getByTestId('scene-status').filter({ hasText: 'Streaming' }).waitFor();
    await waitFor('the first frames', () => sentFrames.length >= 1, { timeout: 30000 });
    const first = sentFrames[0];
    assert.equal(first.outputId, sceneId);
    assert.deepEqual([first.width, first.height], [1920, 1080]);
    assert.deepEqual(jpegSize(first.frameData), { width: 1920, height: 1080 });

    const startSequence = (await frameSequence()).sequence;
    await waitFor('frames written for the camera', async () => (await frameSequence()).sequence > startSequence + 2n, { timeout: 30000 });
    assert.deepEqual(await frameSequence().then(({ width, height }) => [width, height]), [1920, 1080]);
    // Frames counted by a consumer of the camera's PipeWire node; the
    // page's share of the CPU over the same time from Chromium's metrics.
    let framesSent = 0;
    page.on('request', (request) => {
      if (!new URL(request.url()).pathname.endsWith('/invoke/send_virtual_frame')) return;
      framesSent += 1;
      // The size of a frame of the running camera picture, for the steps measured later.
      if (framesSent === 10) cameraFrameBytes = JSON.parse(request.postData()).frameData.length;
    });
    // How long each send took, from the request's start to its answer's end.
    page.on('requestfinished', (request) => {
      if (!new URL(request.url()).pathname.endsWith('/invoke/send_virtual_frame')) return;
      const { responseEnd } = request.timing();
      if (responseEnd > 0) sendMilliseconds.push(responseEnd);
    });
    const measure = async (what) => {
      const count = await countAtCamera(10, async () => ({
        time: Date.now(),
        task: await taskSeconds(),
        renderer: await rendererSeconds(),
        sent: framesSent,
      }));
      const seconds = (Date.now() - count.begun.time) / 1000;
      const cpu = ((await taskSeconds()) - count.begun.task) / seconds;
      const renderer = ((await rendererSeconds()) - count.begun.renderer) / seconds;
      const sent = (framesSent - count.begun.sent) / seconds;
      assert.deepEqual([count.width, count.height], [1920, 1080]);
      const fps = count.new_frames / count.seconds;
      console.log(
        `video scenes, ${what}: one running 1920x1080 scene, ${fps.toFixed(1)} new pictures/s at its camera's consumer ` +
          `(goal 30; ${(count.frames / count.seconds).toFixed(1)} frames/s received, ${sent.toFixed(1)} frames/s sent by the page); ` +
          `page main thread busy ${(cpu * 100).toFixed(0)} % of one core, renderer process ${(renderer * 100).toFixed(0)} % ` +
          `(all its threads); load average ${os.loadavg()[0].toFixed(1)}`,
      );
      return fps;
    };
    sendMilliseconds.length = 0;
    const fps = await measure('a 1080p camera layer and a colour layer');
    sendOfCameraScene = [...sendMilliseconds];
    assert.ok(fps > 0);

    // The same scene without its camera layer: what drawing the camera costs.
    await page.getByTestId('edit-layers').click();
    const saves = callsOf('update_virtual_camera_layers').length;
    await page.getByTestId('layer-visibility').first().click();
    await waitFor('the hidden camera layer saved', () => callsOf('update_virtual_camera_layers').length === saves + 1);
    await waitFor('the hidden camera layer stored', async () => (await layersStored())[0].visible === false);
    await page.getByTestId('layer-editor-close').click();
    await page.getByTestId('layer-editor').waitFor({ state: 'detached' });
    await measure('its camera layer hidden (a still picture, so the camera gets one new picture)');
    await client.detach();
  });

  await step('stop the scene: the core shows its placeholder', async () => {
    await page.getByTestId('toggle-scene').click();
    await page.getByTestId('scene-status').filter({ hasText: 'Placeholder' }).waitFor();
    await waitFor('the stop', () => callsOf('stop_virtual_output').length === 1);
    assert.deepEqual(callsOf('stop_virtual_output')[0].args, { outputId: sceneId });
  });

  await step("one frame's steps, each measured alone in the page", async () => {
    assert.ok(cameraFrameBytes > 0, 'a frame of the camera picture was seen');
    const steps = await page.evaluate(frameStepProbe, { frames: 20, bytes: cameraFrameBytes });
    console.log(
      `video scenes, one 1920x1080 frame's steps (median of ${steps.frames}, load average ${os.loadavg()[0].toFixed(1)}): ` +
        `compose (drawImage of the ${steps.video} camera picture) ${steps.compose.toFixed(1)} ms, ` +
        `encode in a worker ${steps.encode.toFixed(1)} ms (the page's snapshot ${steps.snapshot.toFixed(1)}, ` +
        `the worker's copy ${steps.workerCopy.toFixed(1)} and JPEG 0.85 ${steps.workerJpeg.toFixed(1)}), ` +
        `the ${steps.bytes}-byte JPEG as JSON text ${steps.tableText.toFixed(1)} ms from a table ` +
        `(JSON.stringify of an Array ${steps.stringifyText.toFixed(1)} ms; for a 300000-byte one, as a real ` +
        `camera's picture gives, ${steps.largeTableText.toFixed(1)} and ${steps.largeStringifyText.toFixed(1)} ms), ` +
        `send_virtual_frame ${median(sendOfCameraScene).toFixed(1)} ms (while pumping)`,
    );
  });

  await step('remove the scene', async () => {
    await page.getByTestId('remove-scene').click();
    await page.getByText('No scenes added yet.').waitFor();
    assert.deepEqual(callsOf('remove_virtual_camera')[0].args, { id: sceneId });
    assert.deepEqual(await storedScenes(), { inputs: [], outputs: [] });
  });
});

// A stand-in for the web-font service on loopback: /list, /css and the font
// files its sheets name, which live at the service's own origin.
async function startFontService() {
  const fontFile = fileURLToPath(
    new URL('../node_modules/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2', import.meta.url),
  );
  const font = await readFile(fontFile);
  const requests = [];
  let origin = '';
  const server = createServer((request, response) => {
    requests.push(request.url);
    const url = new URL(request.url, 'http://stand-in');
    const headers = { 'access-control-allow-origin': '*' };
    if (url.pathname === '/list') {
      response.writeHead(200, { ...headers, 'content-type': 'application/json' });
      response.end(
        JSON.stringify({
          lobster: { familyName: 'Lobster', category: 'display', weights: [400] },
          'open-sans': { familyName: 'Open Sans', category: 'sans-serif', weights: [400, 700] },
        }),
      );
    } else if (url.pathname === '/css') {
      const family = url.searchParams.get('family').split(':')[0];
      const name = family.toLowerCase() === 'lobster' ? 'Lobster' : family;
      response.writeHead(200, { ...headers, 'content-type': 'text/css' });
      response.end(
        `@font-face { font-family: '${name}'; font-style: normal; font-weight: 400; ` +
          `src: url(${origin}/lobster/files/lobster-latin-400-normal.woff2) format('woff2'); }\n`,
      );
    } else if (url.pathname.startsWith('/lobster/files/')) {
      response.writeHead(200, { ...headers, 'content-type': 'font/woff2' });
      response.end(font);
    } else {
      response.writeHead(404, headers);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = `http://127.0.0.1:${server.address().port}`;
  return {
    address,
    requests,
    // The service's origin, whose requests the browser hands to the stand-in.
    serve(serviceOrigin) {
      origin = serviceOrigin;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

test('text layers use the web-font service the build names; its origin serves style sheets and fonts, no other does', { timeout: 120000 }, async () => {
  const { page, context } = run.browser;
  const fonts = await startFontService();
  const outside = [];
  try {
    await step('open the Video Scenes page and read its content policy', async () => {
      await page.goto(run.pageAddress('/', 'main'));
      await page.getByTestId('tab-virtual-cameras').click();
      await page.getByText('No scenes added yet.').waitFor();
    });
    const policy = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
    const directives = Object.fromEntries(
      policy.split(';').map((part) => part.trim().split(/\s+/)).map(([name, ...sources]) => [name, sources]),
    );
    const serviceOrigin = directives['font-src'].find((source) => /^https?:\/\//.test(source));
    assert.ok(serviceOrigin, `a font service in ${policy}`);
    assert.deepEqual(directives['style-src'], ["'self'", "'unsafe-inline'", serviceOrigin]);
    assert.deepEqual(directives['font-src'], ["'self'", 'data:', serviceOrigin]);
    assert.deepEqual(Object.keys(directives).sort(), ['font-src', 'style-src']);

    // Nothing leaves the machine: the service's requests go to the stand-in,
    // anything else that is not on loopback is refused and noted.
    fonts.serve(serviceOrigin);
    await context.route(
      (url) => !['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname),
      async (route) => {
        const url = new URL(route.request().url());
        if (url.origin !== serviceOrigin) {
          outside.push(url.href);
          return route.abort('blockedbyclient');
        }
        const answer = await fetch(fonts.address + url.pathname + url.search);
        await route.fulfill({
          status: answer.status,
          headers: Object.fromEntries(answer.headers),
          body: Buffer.from(await answer.arrayBuffer()),
        });
      },
    );

    await step('Scene Settings is at most 420 px wide', async () => {
      await page.getByRole('button', { name: '+ Add Scene' }).click();
      await page.getByTestId('add-scene-name').fill('Fonts');
      await page.getByRole('button', { name: 'Add', exact: true }).click();
      await page.getByTestId('scene-name').filter({ hasText: 'Fonts' }).waitFor();
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.getByTestId('scene-settings').click();
      const box = await page.getByRole('dialog', { name: 'Scene Settings' }).boundingBox();
      assert.ok(box.width <= 420 && box.width > 300, `Scene Settings is ${box.width} px wide`);
      await page.getByTestId('scene-settings-close').click();
    });

    await step("the font picker lists the service's families", async () => {
      await page.getByTestId('edit-layers').click();
      await page.getByTestId('add-layer').click();
      await page.getByTestId('add-text').click();
      await page.getByTestId('layer-edit').click();
      await page.getByTestId('font-picker-open').click();
      await page.getByTestId('font-option').filter({ hasText: 'Lobster' }).waitFor();
      assert.ok(fonts.requests.includes('/list'), fonts.requests.join(' '));
    });

    await step('a chosen family loads its sheet and font file from the service', async () => {
      await page.getByTestId('font-option').filter({ hasText: 'Lobster' }).click();
      await waitFor('the Lobster face', () => page.evaluate(async () => (await document.fonts.load('16px "Lobster"')).length > 0));
      await waitFor('the sheets of the picker and the layer', () =>
        fonts.requests.includes('/css?family=Lobster%3A400%2C500%2C600%2C700') && fonts.requests.includes('/css?family=lobster'),
      );
      assert.ok(fonts.requests.some((request) => request.startsWith('/lobster/files/')), fonts.requests.join(' '));
      const stored = (await storedScenes()).outputs.find((output) => output.name === 'Fonts').layers[0];
      assert.equal(stored.font_family, 'Lobster');
    });

    await step('style sheets and fonts of any other origin are refused', async () => {
      const refused = await page.evaluate(async (other) => {
        const violations = [];
        document.addEventListener('securitypolicyviolation', (event) => violations.push(event.effectiveDirective.replace(/-elem$/, '')));
        const link = document.createElement('link');
        link.rel = 'stylesheet';
        link.href = `${other}/css?family=elsewhere`;
        document.head.appendChild(link);
        const face = new FontFace('Elsewhere', `url(${other}/lobster/files/elsewhere.woff2)`);
        await face.load().catch(() => {});
        for (let i = 0; i < 100 && violations.length < 2; i += 1) await new Promise((resolve) => setTimeout(resolve, 20));
        return violations.sort();
      }, fonts.address);
      assert.deepEqual(refused, ['font-src', 'style-src']);
      assert.ok(!fonts.requests.some((request) => request.includes('elsewhere')), fonts.requests.join(' '));
    });

    await step('remove the scene', async () => {
      await page.getByTestId('layer-editor-close').click();
      await page.getByTestId('remove-scene').click();
      await page.getByText('No scenes added yet.').waitFor();
    });
    assert.deepEqual(outside, []);
  } finally {
    await context.unrouteAll({ behavior: 'ignoreErrors' }).catch(() => {});
    await fonts.close();
  }
});
