// Footprint of pexolin-admin showing its page: the PSS of the whole process
// tree (the program, WebKit's web and network processes and whatever else it
// starts) and each process's share, read from /proc/PID/smaps_rollup.
//
// The program is the test build, whose page frames http://localhost:3000,
// where a stand-in for the administration application answers
// (tests/web/standin.mjs). Figures are taken when the framed application
// reports it has loaded (the page shown), then once a second for SECONDS more,
// since WebKit settles its memory over its first half minute: the line
// "settled" is the last sample.
//
// Usage, under an X server with a window manager:
//   tests/desktop/with-xvfb.sh node bench/footprint.mjs PEXOLIN_ADMIN_TEST [SECONDS]
// Ports 3000 and 5173 on loopback must be free: on a shared machine, run it in
// a network namespace of its own (README.md, "Footprint", has the command).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { startStandIn } from '../tests/web/standin.mjs';

const [program, secondsArg] = process.argv.slice(2);
if (!program || !fs.existsSync(program)) {
  console.error('usage: node bench/footprint.mjs PEXOLIN_ADMIN_TEST [SECONDS]');
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error('footprint: no DISPLAY; run it through tests/desktop/with-xvfb.sh');
  process.exit(2);
}
const settleSeconds = Number(secondsArg ?? 30);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function read(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null; // the process has ended
  }
}

// Every process below `root`, found through the parent ids in /proc.
function tree(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = read(`/proc/${entry}/stat`);
    if (!stat) continue;
    // The command name is in parentheses and may hold blanks.
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(entry));
  }
  const found = [];
  const visit = (pid) => {
    found.push(pid);
    for (const child of children.get(pid) ?? []) visit(child);
  };
  visit(root);
  return found;
}

function kib(text, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(text ?? '');
  return m ? Number(m[1]) : 0;
}

function sample(root) {
  const processes = [];
  for (const pid of tree(root)) {
    const rollup = read(`/proc/${pid}/smaps_rollup`);
    const name = (read(`/proc/${pid}/comm`) ?? '?').trim();
    if (rollup === null) continue;
    processes.push({
      pid,
      name,
      pss: kib(rollup, 'Pss'),
      pssAnon: kib(rollup, 'Pss_Anon'),
      pssFile: kib(rollup, 'Pss_File'),
      rss: kib(rollup, 'Rss'),
    });
  }
  return { processes, pss: processes.reduce((sum, p) => sum + p.pss, 0) };
}

const mib = (k) => (k / 1024).toFixed(1);
function print(label, figures) {
  const parts = figures.processes
    .filter((p) => p.pss > 0)
    .map((p) => `${p.name}[${p.pid}]=${mib(p.pss)} (anon ${mib(p.pssAnon)}, file ${mib(p.pssFile)})`);
  console.log(`${label}: tree PSS ${mib(figures.pss)} MiB; ${parts.join('; ')}`);
}

const standIn = await startStandIn({ port: 3000 });
const started = Date.now();
const admin = spawn(program, [], { stdio: ['ignore', 'ignore', 'pipe'] });
let stderr = '';
admin.stderr.on('data', (d) => { stderr += d; });
const exited = new Promise((resolve) => admin.on('exit', resolve));
let code = 0;
try {
  await standIn.waitFor(() => standIn.reportsOf('loaded').length > 0 || admin.exitCode !== null, 60_000, 'the framed app to load');
  if (admin.exitCode !== null) throw new Error(`the program ended: ${stderr}`);
  console.log(`page shown ${((Date.now() - started) / 1000).toFixed(1)} s after start`);
  const shown = sample(admin.pid);
  print('shown', shown);
  let peak = shown;
  let last = shown;
  for (let s = 0; s < settleSeconds; ++s) {
    await sleep(1000);
    last = sample(admin.pid);
    if (last.pss > peak.pss) peak = last;
  }
  print('peak', peak);
  print(`settled (${settleSeconds} s after shown)`, last);
  console.log(`footprint pss_mib_shown=${mib(shown.pss)} pss_mib_peak=${mib(peak.pss)} pss_mib_settled=${mib(last.pss)} target_mib=200`);
} catch (err) {
  console.error(`footprint: ${err.message}`);
  code = 1;
} finally {
  admin.kill('SIGTERM');
  const timer = setTimeout(() => admin.kill('SIGKILL'), 3000);
  await exited;
  clearTimeout(timer);
  await standIn.close();
}
process.exit(code);
