// Admin page figures in Chromium (see admin_page_bench.sh). Environment:
// BASE_URL, ADMIN_PASSWORD, BENCH_MINUTES (polling run, default 10),
// CHROMIUM (default /usr/bin/chromium).
'use strict';

const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const BASE = process.env.BASE_URL;
const MINUTES = Number(process.env.BENCH_MINUTES || 10);

// Wall time of one curl read with the admin's cookie, in ms.
function curlMs(path, sid) {
  const out = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{time_total}', '-H', 'X-Real-IP: 192.0.2.9',
    '-H', 'Cookie: sid=' + sid, BASE + path]);
  return Number(out.toString()) * 1000;
}

async function open(browser, viewport, ip) {
  const ctx = await browser.newContext({ viewport, extraHTTPHeaders: { 'X-Real-IP': ip } });
  await ctx.route('**/*', (r) => (r.request().url().startsWith(BASE) ? r.continue() : r.abort()));
  const page = await ctx.newPage();
  await page.goto(BASE + '/login');
  await page.fill('#login', 'admin');
  await page.fill('#senha', process.env.ADMIN_PASSWORD);
  await page.click('#btnEntrar');
  await page.waitForURL(BASE + '/admin');
  await page.waitForFunction(() => document.documentElement.dataset.ready, null, { timeout: 120000 });
  return { ctx, page };
}

async function firstPageMs(page, mobile) {
  const t0 = Date.now();
  await page.reload();
  // The layout module starts once the store is loaded; the navigation is wired then.
  await page.waitForFunction(() => document.documentElement.dataset.ready, null, { timeout: 120000 });
  if (mobile) {
    await page.click('.bn-item[data-target="m-clientes"]', { timeout: 120000 });
    await page.locator('#m-clientes .m-item').first().waitFor({ timeout: 120000 });
  } else {
    await page.click('.sb-item[data-target="screen-afiliados"]', { timeout: 120000 });
    await page.waitForFunction(() => document.querySelectorAll('.clientes-list .data-table tbody tr').length === 50, null, { timeout: 120000 });
  }
  return Date.now() - t0;
}

// One poll cycle as the page runs it: live sessions, dashboard, health and
// information, then the redraw of the visible screen.
async function pollMs(page) {
  return page.evaluate(async () => {
    const t0 = performance.now();
    await API.listarSessoes().catch(() => null);
    await Store.refresh();
    await new Promise((r) => requestAnimationFrame(() => r()));
    return performance.now() - t0;
  });
}

async function heap(page, client) {
  await client.send('HeapProfiler.collectGarbage');
  const m = await client.send('Runtime.getHeapUsage');
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  return { nodes, heapMB: (m.usedSize / 1048576).toFixed(1) };
}

(async () => {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  const desktop = await open(browser, { width: 1280, height: 800 }, '192.0.2.10');
  const phone = await open(browser, { width: 390, height: 844 }, '192.0.2.11');
  const sid = (await desktop.ctx.cookies()).find((c) => c.name === 'sid').value;

  // The page's reads that navigation waits on, in order: the dashboard
  // (the store), then the client list.
  const curlClients = curlMs('/api/admin/dashboard', sid) + curlMs('/api/admin/clientes', sid);
  const curlPoll = ['/api/admin/sessoes', '/api/admin/dashboard', '/api/sistema/saude', '/api/sistema/info']
    .reduce((a, p) => a + curlMs(p, sid), 0);
  console.log('curl GET /api/admin/dashboard then /api/admin/clientes (100k): ' + curlClients.toFixed(0) + ' ms');
  console.log('curl poll reads, one after another: ' + curlPoll.toFixed(0) + ' ms');
  for (const [name, v, mobile] of [['desktop', desktop, false], ['phone', phone, true]]) {
    const nav = await firstPageMs(v.page, mobile);
    const poll = await pollMs(v.page);
    console.log(name + ': navigation to first client page drawn ' + nav + ' ms (' + (nav / curlClients).toFixed(2) +
      'x curl); one poll cycle with redraw ' + poll.toFixed(0) + ' ms (' + (poll / curlPoll).toFixed(2) + 'x curl)');
  }
  // Polling run: DOM nodes and heap at the start and the end.
  const clients = [];
  for (const v of [desktop, phone]) clients.push(await v.ctx.newCDPSession(v.page));
  await phone.page.click('.bn-item[data-target="m-home"]');
  await desktop.page.click('.sb-item[data-target="screen-principal"]');
  const start = [await heap(desktop.page, clients[0]), await heap(phone.page, clients[1])];
  await new Promise((r) => setTimeout(r, MINUTES * 60000));
  const end = [await heap(desktop.page, clients[0]), await heap(phone.page, clients[1])];
  ['desktop', 'phone'].forEach((n, i) => console.log(n + ' after ' + MINUTES + ' min of polling: DOM nodes ' + start[i].nodes +
    ' -> ' + end[i].nodes + ', JS heap ' + start[i].heapMB + ' -> ' + end[i].heapMB + ' MB'));
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
