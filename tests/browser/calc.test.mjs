// SPDX-License-Identifier: Apache-2.0
// The calculator as a person uses it: a real headless Chromium opens the page,
// fills the form, presses the button and reads the page that the POST returns.
//
// The binary under test is CALC_BINARY; the test starts it, waits until port
// 9001 answers and ends it by its PID. The browser is CHROMIUM_PATH, or the
// chromium found on PATH. When CALC_SCREENSHOT names a file, the result page
// for 3 and 4 is saved there as PNG.

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {chromium} from 'playwright-core';

const port = 9001;
const origin = `http://127.0.0.1:${port}`;
const startLimitMs = 10_000;
const stepTimeoutMs = 15_000;

// Flags that keep Chromium from reaching out to any network but the page's.
const chromiumFlags = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here; try the next one
      }
    }
  }
  throw new Error('no chromium on PATH; set CHROMIUM_PATH');
}

// Resolves to whether something accepts TCP connections on the port now.
function portAnswers() {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => {
      socket.destroy();
      resolve(false);
    });
  });
}

// Resolves once a TCP connection to the port succeeds; rejects when the server
// exits first (for example because the port is taken) or the limit passes.
function waitForPort(server, stderr) {
  const deadline = Date.now() + startLimitMs;
  return new Promise((resolve, reject) => {
    let exited = false;
    server.once('exit', (code, signal) => {
      exited = true;
      reject(new Error(`server exited (${code ?? signal}) before serving: ${stderr()}`));
    });
    const attempt = async () => {
      if (exited) return;
      if (await portAnswers()) {
        resolve();
      } else if (Date.now() > deadline) {
        reject(new Error(`port ${port} did not answer within ${startLimitMs} ms`));
      } else {
        setTimeout(attempt, 100);
      }
    };
    attempt();
  });
}

describe('calculator page in Chromium', () => {
  let server;
  let serverErr = '';
  let profileDir;
  let context;
  let page;

  before(async () => {
    const binary = process.env.CALC_BINARY;
    assert.ok(binary, 'CALC_BINARY names the server binary');
    // Another listener on the port would be tested in place of this binary.
    assert.equal(await portAnswers(), false, `port ${port} is already taken by another process`);
    server = spawn(binary, [], {stdio: ['ignore', 'ignore', 'pipe']});
    server.stderr.on('data', (chunk) => {
      serverErr += chunk;
    });
    await waitForPort(server, () => serverErr);

    profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'calc-chromium-'));
    const args = [...chromiumFlags];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: findChromium(),
      headless: true,
      args,
      viewport: {width: 640, height: 480},
      timeout: stepTimeoutMs,
    });
    context.setDefaultTimeout(stepTimeoutMs);
    page = context.pages()[0] ?? (await context.newPage());
  });

  after(async () => {
    await context?.close();
    if (profileDir) fs.rmSync(profileDir, {recursive: true, force: true});
    if (server && server.exitCode === null && server.signalCode === null) {
      const exited = new Promise((resolve) => server.once('exit', resolve));
      process.kill(server.pid, 'SIGTERM');
      await exited;
    }
  });

  // Fills both fields on a fresh page, presses the button and returns the
  // response to the form's POST.
  async function submit(a, b) {
    await page.goto(`${origin}/`);
    await page.fill('input[name="a"]', a);
    await page.fill('input[name="b"]', b);
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST'),
      page.click('input[type="submit"]'),
    ]);
    await page.waitForLoadState('load');
    return response;
  }

  // The result table as [label, value] rows, the heading row left out.
  async function resultRows() {
    return page.$$eval('table tr', (rows) =>
      rows
        .map((row) => [...row.querySelectorAll('td')].map((cell) => cell.textContent))
        .filter((cells) => cells.length === 2),
    );
  }

  test('the first visit shows the title, heading and an empty form', async () => {
    const response = await page.goto(`${origin}/`);
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    assert.equal(await page.title(), 'Калькулятор');
    assert.equal(await page.textContent('h3'), 'Арифметические операции');
    assert.equal(await page.inputValue('input[name="a"]'), '');
    assert.equal(await page.inputValue('input[name="b"]'), '');
    assert.equal(await page.getAttribute('form', 'method'), 'POST');
    assert.equal(await page.locator('table').count(), 0);
    assert.equal(await page.locator('p.error').count(), 0);
  });

  test('3 and 4 give the table of all four results', async () => {
    const response = await submit('3', '4');
    assert.equal(response.status(), 200);
    assert.equal(response.request().postData(), 'a=3&b=4');
    assert.equal(new URL(page.url()).pathname, '/');
    assert.deepEqual(await resultRows(), [
      ['Число a', '3.000000'],
      ['Число b', '4.000000'],
      ['Сложение (a+b)', '7.000000'],
      ['Вычитание (a-b)', '-1.000000'],
      ['Умножение (a*b)', '12.000000'],
      ['Деление (a/b)', '0.750000'],
    ]);
    assert.equal(await page.textContent('th'), 'Результат');
    if (process.env.CALC_SCREENSHOT) {
      await page.screenshot({path: process.env.CALC_SCREENSHOT, fullPage: true});
    }
  });

  test('5 and 0 show the division note in place of the quotient', async () => {
    await submit('5', '0');
    const rows = await resultRows();
    assert.deepEqual(rows.at(-1), ['Деление (a/b)', 'Деление на 0']);
    assert.deepEqual(
      rows.map(([, value]) => value).slice(0, 5),
      ['5.000000', '0.000000', '5.000000', '5.000000', '0.000000'],
    );
  });

  test('1,5 is refused in a red error paragraph and no table', async () => {
    await submit('1,5', '2');
    const error = page.locator('p.error');
    assert.equal(await error.count(), 1);
    assert.equal(await error.textContent(), "'1,5' ошибка");
    const color = await error.evaluate((el) => getComputedStyle(el).color);
    assert.equal(color, 'rgb(255, 0, 0)');
    assert.equal(await page.locator('table').count(), 0);
  });
});
