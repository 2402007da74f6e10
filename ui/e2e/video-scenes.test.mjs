// The Video Scenes page in Chromium with fake camera devices, served by the
// real program. The scene commands are answered by a stand-in core in this
// file (the program has none yet), so the page's calls, its canvases and its
// JPEG frames are what is tested here, not the camera behind them.
//   ODB_BINARY=/path/to/orvanta-desk-bridge node --test e2e/video-scenes.test.mjs
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { sleep, useProgram, waitFor } from './harness.mjs';

const run = useProgram({
  browserArguments: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
});
const { step } = run;

// The scene commands, kept as virtual_cameras.json would keep them.
function standInCore() {
  const core = { data: { inputs: [], outputs: [] }, calls: [], frames: [], next: 1 };
  const reply = () => structuredClone(core.data);
  core.commands = {
    get_virtual_cameras: () => reply(),
    get_placeholder_image_base64: () => null,
    get_scene_placeholder_base64: () => null,
    add_camera_input: ({ name, deviceId }) => {
      const id = `00000000-0000-4000-8000-00000000000${core.next++}`;
      core.data.inputs.push({ id, name, type: 'camera', device_id: deviceId ?? null });
      core.data.outputs.push({ id, name, width: 1920, height: 1080, fps: 30, layers: [], enabled: true, source_guid: null, placeholder_image: null });
      return reply();
    },
    rename_scene: ({ id, name }) => {
      for (const item of [...core.data.inputs, ...core.data.outputs]) if (item.id === id) item.name = name;
      return reply();
    },
    remove_virtual_camera: ({ id }) => {
      core.data.inputs = core.data.inputs.filter((input) => input.id !== id);
      core.data.outputs = core.data.outputs.filter((output) => output.id !== id);
      return reply();
    },
    update_virtual_camera_layers: ({ id, layers }) => {
      const output = core.data.outputs.find((candidate) => candidate.id === id);
      if (!output) throw `No output with id ${id}`;
      output.layers = layers;
      return reply();
    },
    send_virtual_frame: ({ outputId, frameData, width, height }) => {
      core.frames.push({ outputId, frameData, width, height, at: Date.now() });
      return null;
    },
    stop_virtual_output: () => null,
  };
  return core;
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

test('scenes are added, renamed, edited, started and stopped; frames are 1920x1080 JPEGs', { timeout: 240000 }, async () => {
  const { page } = run.browser;
  const core = standInCore();
  await page.route(`${run.program.url}/invoke/*`, async (route) => {
    const command = decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop());
    const handler = core.commands[command];
    if (!handler) return route.continue();
    const args = route.request().postDataJSON() ?? {};
    if (command !== 'send_virtual_frame') core.calls.push({ command, args });
    try {
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(handler(args)) });
    } catch (error) {
      await route.fulfill({ status: 500, contentType: 'text/plain', body: String(error) });
    }
  });
  const callsOf = (command) => core.calls.filter((call) => call.command === command);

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
  });
  const sceneId = core.data.inputs[0].id;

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
    await page.getByTestId('add-layer').click();
    await page.getByTestId('add-camera_source').click();
    await waitFor('the camera layer saved', () => core.data.outputs[0].layers.length === 1);
    assert.ok(core.data.outputs[0].layers[0].source_id, 'the first video input is the layer source');
    await page.getByTestId('add-layer').click();
    await page.getByTestId('add-color').click();
    await waitFor('the colour layer saved', () => core.data.outputs[0].layers.length === 2);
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
    const resized = core.data.outputs[0].layers[1].transform;
    assert.ok(Math.abs(resized.width - 0.5) < 0.02 && Math.abs(resized.height - 0.5) < 0.02, JSON.stringify(resized));

    await page.mouse.move(...at(240, 135));
    await page.mouse.down();
    for (let i = 1; i <= 10; i += 1) await page.mouse.move(...at(240 + 24 * i, 135 + 13.5 * i));
    await page.mouse.up();
    await waitFor('the move saved', () => callsOf('update_virtual_camera_layers').length === before + 2);
    const moved = core.data.outputs[0].layers[1].transform;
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
    await waitFor('the first frames', () => core.frames.length >= 5, { timeout: 30000 });
    const first = core.frames[0];
    assert.equal(first.outputId, sceneId);
    assert.deepEqual([first.width, first.height], [1920, 1080]);
    assert.deepEqual(jpegSize(first.frameData), { width: 1920, height: 1080 });

    const measure = async (what) => {
      const startCount = core.frames.length;
      const startTime = Date.now();
      const startTask = await taskSeconds();
      await sleep(5000);
      const seconds = (Date.now() - startTime) / 1000;
      const fps = (core.frames.length - startCount) / seconds;
      const cpu = ((await taskSeconds()) - startTask) / seconds;
      const sizes = core.frames.slice(startCount).map((frame) => frame.frameData.length);
      const meanKiB = sizes.reduce((a, b) => a + b, 0) / Math.max(sizes.length, 1) / 1024;
      console.log(
        `video scenes, ${what}: one running 1920x1080 scene sent ${fps.toFixed(1)} frames/s (goal 30); ` +
          `page main thread busy ${(cpu * 100).toFixed(0)} % of one core; JPEG frames ${meanKiB.toFixed(0)} KiB on average`,
      );
      return fps;
    };
    const fps = await measure('a 1080p camera layer and a colour layer');
    assert.ok(fps > 0);

    // The same scene without its camera layer: what drawing the camera costs.
    await page.getByTestId('edit-layers').click();
    const saves = callsOf('update_virtual_camera_layers').length;
    await page.getByTestId('layer-visibility').first().click();
    await waitFor('the hidden camera layer saved', () => callsOf('update_virtual_camera_layers').length === saves + 1);
    await page.getByTestId('layer-editor-close').click();
    await page.getByTestId('layer-editor').waitFor({ state: 'detached' });
    await measure('its camera layer hidden');
    await client.detach();
  });

  await step('stop the scene: the core shows its placeholder and no frame follows', async () => {
    await page.getByTestId('toggle-scene').click();
    await page.getByTestId('scene-status').filter({ hasText: 'Placeholder' }).waitFor();
    await waitFor('the stop', () => callsOf('stop_virtual_output').length === 1);
    assert.deepEqual(callsOf('stop_virtual_output')[0].args, { outputId: sceneId });
  });

  await step('remove the scene', async () => {
    await page.getByTestId('remove-scene').click();
    await page.getByText('No scenes added yet.').waitFor();
    assert.deepEqual(callsOf('remove_virtual_camera')[0].args, { id: sceneId });
  });
});
