"use strict";
// The example page in Debian's chromium against the real debug-bridge, with the host's gdb
// standing in for the Xtensa GDB and gdbserver behind the reset-answering relay on 127.0.0.1:3333
// for the debugger server.
//
// Environment: BRIDGE_BINARY (the built debug-bridge), WEB_CLIENT_DIR (examples/web-client),
// DEMO_SOURCE (examples/demo-firmware/main.c), NODE_PATH (where `npm ci` put playwright-core).

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn, spawnSync, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const BRIDGE_BINARY = process.env.BRIDGE_BINARY;
const WEB_CLIENT_DIR = process.env.WEB_CLIENT_DIR;
const DEMO_SOURCE = process.env.DEMO_SOURCE;
const DEBUG_SERVER = path.join(path.dirname(DEMO_SOURCE), "debug_server.py");
const CHROMIUM = "/usr/bin/chromium";
const HOST_GDB = "/usr/bin/gdb";
// Upper bounds for things that normally take a second or two; the upload reply includes the
// bridge's fixed 5 s wait before GDB starts.
const START_LIMIT_MS = 20000;
const REPLY_LIMIT_MS = 45000;

const children = [];
// Whatever way this process ends, nothing it started may stay behind.
process.on("exit", () => {
  for (const child of children) if (child.exitCode === null) child.kill("SIGKILL");
});
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(1));

function lineOf(source, marker) {
  const index = fs.readFileSync(source, "utf8").split("\n").findIndex((l) => l.includes(marker));
  assert.notEqual(index, -1, `"${marker}" not found in ${source}`);
  return index + 1;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function portOpen(port, host) {
  return new Promise((resolve) => {
    const socket = net.connect(port, host);
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  });
}

function start(program, args, options) {
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  children.push(child);
  child.output = "";
  child.stdout.on("data", (d) => { child.output += d; });
  child.stderr.on("data", (d) => { child.output += d; });
  child.exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  return child;
}

async function waitUntil(what, child, check) {
  const deadline = Date.now() + START_LIMIT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${what}: program ended early:\n${child.output}`);
    if (await check()) return;
    await sleep(50);
  }
  throw new Error(`${what}: not within ${START_LIMIT_MS} ms:\n${child.output}`);
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  child.kill("SIGTERM");
  let timer;
  const hung = new Promise((resolve) => { timer = setTimeout(() => resolve("hung"), START_LIMIT_MS); });
  const code = await Promise.race([child.exited, hung]);
  clearTimeout(timer);
  if (code === "hung") child.kill("SIGKILL");
  return code;
}

// Serves the example page (and nothing else) on host, at a port the system picks.
function servePage(host) {
  const page = fs.readFileSync(path.join(WEB_CLIENT_DIR, "index.html"));
  const server = http.createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(page);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, host, () => {
      server.origin = `http://${host}:${server.address().port}`;
      resolve(server);
    });
  });
}

// Clicks a button and waits for the page to show the reply it brings.
async function press(page, selector) {
  const before = Number((await page.getAttribute("#result", "data-replies")) || 0);
  await page.click(selector);
  await page.waitForFunction(
    (n) => Number(document.getElementById("result").dataset.replies || 0) > n, before,
    { timeout: REPLY_LIMIT_MS });
  return {
    status: await page.textContent("#result"),
    line: await page.textContent("#line"),
    sourceLine: await page.textContent("#source-line"),
  };
}

// The example page from `origin`, once it has connected to the bridge.
async function connectedPage(context, origin) {
  const page = await context.newPage();
  await page.goto(origin + "/");
  await page.waitForFunction(
    () => document.getElementById("connection").textContent === "connected", null,
    { timeout: START_LIMIT_MS });
  return page;
}

describe("example page in chromium", () => {
  let work, elf, bridge, gdbserver, relay, context, localServer, foreignServer;

  before(async () => {
    // Another bridge or debugger server would answer in place of the ones started here.
    for (const port of [8765, 3333]) {
      assert.equal(await portOpen(port, "127.0.0.1"), false, `port ${port} is taken by another program`);
    }
    work = fs.mkdtempSync(path.join(os.tmpdir(), "delivery-browser-"));
    elf = path.join(work, "main.elf");
    execFileSync("cc", ["-g", "-O0", "-o", elf, DEMO_SOURCE]);

    // A program folder of its own, with the host's gdb already in place as the Xtensa GDB.
    const program = path.join(work, "program");
    const gdbBin = path.join(program, "dependencies", "xtensa-esp-elf-gdb", "bin");
    fs.mkdirSync(gdbBin, { recursive: true });
    fs.symlinkSync(HOST_GDB, path.join(gdbBin, "xtensa-esp32-elf-gdb"));
    fs.copyFileSync(BRIDGE_BINARY, path.join(program, "debug-bridge"));
    fs.chmodSync(path.join(program, "debug-bridge"), 0o755);

    // gdbserver behind the relay that answers the reset as OpenOCD does, as scripts/run has it.
    gdbserver = start("gdbserver", ["--once", "127.0.0.1:3334", elf]);
    await waitUntil("gdbserver listening", gdbserver,
      async () => gdbserver.output.includes("Listening on port 3334"));
    relay = start("python3", ["-u", DEBUG_SERVER, "3333", "3334"]);
    await waitUntil("the relay listening", relay,
      async () => relay.output.includes("Listening on port 3333"));
    bridge = start(path.join(program, "debug-bridge"), [], {
      cwd: program, env: { ...process.env, QT_QPA_PLATFORM: "offscreen" },
    });
    await waitUntil("debug-bridge listening", bridge, () => portOpen(8765, "127.0.0.1"));

    localServer = await servePage("127.0.0.1");
    // 127.0.0.2 is this machine too, but not a name the bridge trusts as loopback.
    foreignServer = await servePage("127.0.0.2");

    context = await chromium.launchPersistentContext(path.join(work, "profile"), {
      executablePath: CHROMIUM,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--no-first-run"],
    });
  });

  after(async () => {
    if (context) await context.close();
    for (const server of [localServer, foreignServer]) if (server) server.close();
    if (bridge) {
      // SIGTERM is what Ctrl-C does: the bridge ends GDB and leaves with status 0.
      assert.equal(await stop(bridge), 0, bridge.output);
    }
    if (relay) await stop(relay);
    if (gdbserver) await stop(gdbserver);
    // GDB detached when the bridge closed: the program runs on until it is ended.
    if (elf) spawnSync("pkill", ["-KILL", "-f", elf]);
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it("uploads the ELF, sets a breakpoint and runs to it", async () => {
    const page = await connectedPage(context, localServer.origin);
    await page.setInputFiles("#elf", elf);
    await page.setInputFiles("#source", DEMO_SOURCE);

    const breakLine = lineOf(DEMO_SOURCE, "a good place for a breakpoint");
    const ledLine = lineOf(DEMO_SOURCE, "led_on = on;");

    assert.equal((await press(page, "#upload")).status, "file transferred successfully");
    // The Base64 the page made must decode to the very bytes picked.
    const uploaded = path.join(work, "program", "debug", "main.elf");
    assert.ok(fs.readFileSync(uploaded).equals(fs.readFileSync(elf)), "uploaded file differs");

    assert.equal((await press(page, "#start")).status, "Target Halted");
    await page.fill("#breakpoint", `main.c:${breakLine}`);
    assert.equal((await press(page, "#add-breakpoint")).status, "Added breakpoint");

    const hit = await press(page, "#step-over");
    assert.deepEqual(hit, {
      status: "Breakpoint Hit",
      line: String(breakLine),
      sourceLine: fs.readFileSync(DEMO_SOURCE, "utf8").split("\n")[breakLine - 1],
    });

    assert.equal((await press(page, "#clear")).status, "Breakpoints Cleared");
    // A free command reaches GDB as it is: the stop moves to where it put its breakpoint.
    await page.fill("#gdb-command", "tbreak set_led");
    assert.equal((await press(page, "#send-command")).status, "Added breakpoint");
    const second = await press(page, "#step-over");
    assert.equal(second.status, "Breakpoint Hit");
    assert.equal(second.line, String(ledLine));
    await page.close();
  });

  it("shows GDB's answer under the command that asked, and why an action failed", async () => {
    const page = await connectedPage(context, localServer.origin);
    const answers = () => page.$$eval("#answers > div", (entries) => entries.map((entry) => ({
      command: entry.querySelector(".command").textContent,
      answer: entry.querySelector("pre").textContent,
    })));
    const shown = (await answers()).length;

    await page.fill("#gdb-command", "print 6*7");
    assert.equal((await press(page, "#send-command")).status, "");
    const printed = (await answers()).slice(shown);
    assert.equal(printed.length, 1);
    assert.equal(printed[0].command, "(gdb) print 6*7");
    assert.match(printed[0].answer, /^\$\d+ = 42\n$/);
    assert.equal(await page.textContent("#reason"), "");

    // Refused by the bridge: the reason stands beside the status, and under the command.
    await page.fill("#gdb-command", "shell ls");
    const refused = await press(page, "#send-command");
    assert.match(refused.status, /^Unable to process request/);
    assert.match(await page.textContent("#reason"),
      /^Error: refused the GDB command "shell ls" from the page\n.*allow-host-commands/s);
    const last = (await answers()).at(-1);
    assert.equal(last.command, "(gdb) shell ls");
    assert.match(last.answer, /"shell" runs a program on this computer/);

    // A bridge that ignores the member answers as before: the status alone, nothing under it.
    const before = (await answers()).length;
    await page.evaluate(() => showReply("START", '{"status": "Target Halted", "lineNumber": 1}'));
    assert.equal(await page.textContent("#result"), "Target Halted");
    assert.equal(await page.textContent("#reason"), "");
    assert.equal((await answers()).length, before);
    await page.evaluate(() => showReply("STEP_OVER", '{"status": "Unable to process request"}'));
    assert.equal(await page.textContent("#result"), "Unable to process request");
    assert.equal(await page.textContent("#reason"), "");
    await page.close();
  });

  it("cannot connect from a page of an origin the bridge does not allow", async () => {
    const page = await context.newPage();
    await page.goto(foreignServer.origin + "/");
    await page.waitForFunction(
      () => document.getElementById("connection").textContent.startsWith("not connected: cannot"),
      null, { timeout: START_LIMIT_MS });
    assert.ok(await page.isDisabled("#upload"));
    // The refusal is the bridge's, for this origin, and not a bridge that went away.
    assert.match(bridge.output, new RegExp(`Refused .* origin ${foreignServer.origin.replace(/[.]/g, "\\.")}`));
    assert.equal(bridge.exitCode, null);
    await page.close();
  });
});
