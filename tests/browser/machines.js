// The machines screen (/js/adminMachines.js, added to the real /admin page by
// this script) in headless Chromium against the real server without a running
// cluster (its start failed: the role "master" without an announced address):
// the seeded cluster_nodes rows on desktop and phone, the start's failure,
// text-only server texts, the add dialog's request, a refused action and the
// worker's initialisation with the master's CA fingerprint.
// Environment: BASE_URL, ADMIN_PASSWORD, SHOT_DIR, CHROMIUM (default /usr/bin/chromium).
// Closes with "N passed, M failed".
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BASE = process.env.BASE_URL;
const PASSWORD = process.env.ADMIN_PASSWORD;
const SHOT_DIR = process.env.SHOT_DIR;
const ORIGIN = new URL(BASE).origin;
const XSS = '<img src=x onerror=alert(1)>';
let seq = 20;

async function open(browser, viewport, module = true) {
  const phone = viewport.width <= 768;
  const ctx = await browser.newContext({ viewport, isMobile: phone, hasTouch: phone,
    extraHTTPHeaders: { 'X-Real-IP': '10.9.2.' + (seq++) } });
  ctx.setDefaultTimeout(60000);  // a hang guard: a loaded machine is slow, never this slow
  await ctx.route('**/*', (route) => (new URL(route.request().url()).origin === ORIGIN ? route.continue() : route.abort()));
  await ctx.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
    window.alert = () => { window.__xss = 1; };
  });
  const page = await ctx.newPage();
  page.__errors = [];
  page.__requests = [];
  page.on('pageerror', (e) => page.__errors.push(String(e)));
  page.on('request', (r) => {
    if (r.url().startsWith(ORIGIN + '/api/')) page.__requests.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() });
  });
  await page.goto(BASE + '/login');
  await page.fill('#login', 'admin');
  await page.fill('#senha', PASSWORD);
  await page.click('#btnEntrar');
  await page.waitForURL(BASE + '/admin');
  await page.waitForFunction(() => document.documentElement.dataset.ready);
  // The admin page draws its own Máquinas screen at start; the module comes after it.
  if (viewport.width > 768) await page.locator('#screen-maquinas .maq-tab-action').waitFor({ state: 'attached' });
  if (module) await addModule(page);
  return { ctx, page };
}

async function addModule(page) {
  await page.addScriptTag({ url: '/js/adminMachines.js' });
  await page.evaluate(() => window.Machines.init());
}

async function clean(page) {
  assert.deepEqual(await page.evaluate(() => window.__csp), [], 'CSP violations');
  assert.deepEqual(page.__errors, [], 'page errors: ' + page.__errors.join('; '));
  assert.equal(await page.evaluate(() => window.__xss), undefined, 'a server text ran as markup');
}

async function shot(page, name) {
  if (!SHOT_DIR) return;
  await page.waitForTimeout(600);  // let the entry animations finish
  await page.screenshot({ path: path.join(SHOT_DIR, name + '.png') });
}

const cases = [];
function test(name, fn) { cases.push({ name, fn }); }

test('desktop: the admin page\'s own Máquinas screen lists the seeded nodes', async (browser) => {
  const { ctx, page } = await open(browser, { width: 1280, height: 800 }, false);
  await page.click('.sb-item[data-target="screen-maquinas"]');
  assert.equal(await page.textContent('#badge-maquinas'), '2');
  await page.locator('#screen-maquinas .tab-btn', { hasText: 'Nodes (4)' }).click();
  const cards = page.locator('#screen-maquinas .node-card');
  await cards.first().waitFor();
  assert.equal(await cards.count(), 4);
  assert.equal(await cards.filter({ hasText: XSS }).locator('.node-name').textContent(), XSS);
  assert.equal(await cards.filter({ hasText: 'alpha' }).locator('.node-addr').first().textContent(), '10.0.0.1:9443 · health :9444');
  await shot(page, 'admin-maquinas-nodes');
  await page.locator('#screen-maquinas .tab-btn[data-tab="geral"]').click();
  await page.locator('#screen-maquinas .maq-topo-item').first().waitFor();
  await shot(page, 'admin-maquinas-geral');
  await clean(page);
  await ctx.close();
});

// The text the server kept of its failed cluster start.
const START_FAILURE = "cluster: campo IP não configurado — defina 'cluster_ip' na tabela configuracoes ou via TUI";

// The admin page's own screen says why no cluster runs; its worker form
// sends the master's CA fingerprint (pasted as openssl prints it) to the
// real initialisation route, after refusing one that is not a SHA-256.
test('desktop: the failed cluster start is shown; the worker form pins the master\'s CA', async (browser) => {
  const { ctx, page } = await open(browser, { width: 1280, height: 800 }, false);
  await page.click('.sb-item[data-target="screen-maquinas"]');
  const banner = page.locator('#screen-maquinas .maq-start-failure');
  await banner.waitFor();
  assert.equal(await banner.locator('.maq-failure-text').textContent(), START_FAILURE);
  await shot(page, 'admin-maquinas-falha');

  // An empty cluster offers the initialisation.
  await page.route('**/api/admin/maquinas', (route) => (route.request().method() === 'GET'
    ? route.fulfill({ status: 200, contentType: 'application/json', body: '{"nodes":[],"total":0}' }) : route.fallback()));
  await page.evaluate(() => window.AdminMaquinas.draw());
  await page.locator('#screen-maquinas .maq-tab-action', { hasText: 'Inicializar' }).click();
  const dlg = page.locator('.modal').last();
  await dlg.locator('[name="papel"]').selectOption('node');
  await dlg.locator('[name="node_id"]').fill('worker-1');
  await dlg.locator('[name="master_ip"]').fill('10.0.0.1');
  await dlg.locator('[name="w_secret"]').fill('segredo-do-cluster');
  const inits = () => page.__requests.filter((r) => r.method === 'POST' && r.path === '/api/cluster/init/node');
  await dlg.locator('[name="master_ca_sha256"]').fill('AA:'.repeat(31) + 'A');
  await dlg.locator('.modal-ok').click();
  await page.locator('.toast', { hasText: 'Fingerprint do CA inválido' }).first().waitFor();
  assert.equal(inits().length, 0);
  await dlg.locator('.form-hint', { hasText: 'Em branco, o node entra sem conferir' }).scrollIntoViewIfNeeded();
  await shot(page, 'maquinas-worker-form');
  await dlg.locator('[name="master_ca_sha256"]').fill('AA:'.repeat(31) + 'AA');
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/cluster/init/node')), dlg.locator('.modal-ok').click()]);
  assert.equal(answer.status(), 200, await answer.text());
  assert.deepEqual(JSON.parse(inits()[0].body), { node_id: 'worker-1', master_ip: '10.0.0.1', master_port: 9443, carga_limite: 100,
    sync_users: true, secret: 'segredo-do-cluster', master_ca_sha256: 'a'.repeat(64) });
  await page.locator('.modal', { hasText: 'Reiniciando o serviço' }).waitFor();
  await clean(page);
  await ctx.close();
});

test('desktop: the seeded nodes, badges, the add request and a refused add', async (browser) => {
  const { ctx, page } = await open(browser, { width: 1280, height: 800 });
  await page.click('.sb-item[data-target="screen-maquinas"]');
  const cards = page.locator('#screen-maquinas .node-card:not(.skeleton)');
  await cards.first().waitFor();
  assert.equal(await cards.count(), 4);
  const xss = cards.filter({ hasText: XSS });
  assert.equal(await xss.locator('.node-name').textContent(), XSS);
  assert.equal(await page.locator('#screen-maquinas .role-badge.master').count(), 1);
  assert.equal(await page.locator('#screen-maquinas .role-badge.worker').count(), 3);
  assert.equal(await cards.filter({ hasText: 'alpha' }).locator('.role-badge').textContent(), 'MASTER');
  assert.equal(await cards.filter({ hasText: 'gamma' }).locator('.status-chip').textContent(), 'Degradado');
  assert.equal(await cards.filter({ hasText: 'delta' }).locator('.status-chip').textContent(), 'Offline');
  assert.equal(await page.locator('#screen-maquinas .maq-stat-value').first().textContent(), '4');
  // Without metrics the figures show a dash; the failed start says why.
  assert.equal(await cards.first().locator('.node-bar-val').first().textContent(), '—');
  assert.equal(await page.locator('#screen-maquinas .maq-start-failure .maq-failure-text').textContent(), START_FAILURE);
  await shot(page, 'maquinas-desktop');

  // Nodes tab: a table row per node.
  await page.click('#screen-maquinas .tab-btn[data-tab="nodes"]');
  await page.locator('#screen-maquinas .maq-table tbody tr').first().waitFor();
  assert.equal(await page.locator('#screen-maquinas .maq-table tbody tr').count(), 4);
  await shot(page, 'maquinas-desktop-nodes');

  // Add with an empty port sends 9443 and "node"; no cluster runs, so the
  // server's text is toasted and the dialog stays open.
  await page.click('#screen-maquinas .maq-hero-actions .btn-primary');
  const dlg = page.locator('.modal').last();
  await dlg.locator('[name="nome"]').fill('epsilon');
  await dlg.locator('[name="ip"]').fill('10.0.0.9');
  await dlg.locator('.modal-ok').click();
  await page.locator('.toast', { hasText: 'cluster não iniciado' }).first().waitFor();
  assert.equal(await page.locator('.modal').count(), 1);
  const add = page.__requests.filter((r) => r.method === 'POST' && r.path === '/api/admin/maquinas');
  assert.equal(add.length, 1);
  assert.deepEqual(JSON.parse(add[0].body), { nome: 'epsilon', ip: '10.0.0.9', porta: 9443, role: 'node', carga_limite: 100 });
  await shot(page, 'maquinas-desktop-refused');
  await clean(page);
  await ctx.close();
});

// After a node is added the dialog shows what the new node is configured
// with: its id, the master's CA fingerprint to pin (or that none could be
// read) and that the secret is the one set when the master was initialised;
// the reply never holds the secret. No cluster runs here, so the add route
// answers as a running master does; both the admin page's own screen and
// the module are driven.
test('desktop: the add-node dialog shows the node id and the CA fingerprint', async (browser) => {
  const fp = 'a1'.repeat(32);
  const rows = [
    { screen: 'own', module: false, ca: fp, addButton: '#screen-maquinas .maq-tab-action' },
    { screen: 'module', module: true, ca: fp, addButton: '#screen-maquinas .maq-hero-actions .btn-primary' },
    { screen: 'own', module: false, ca: '', addButton: '#screen-maquinas .maq-tab-action' }];
  for (const row of rows) {
    const what = row.screen + (row.ca ? ' with' : ' without') + ' a fingerprint';
    const { ctx, page } = await open(browser, { width: 1280, height: 800 }, row.module);
    const reply = { mensagem: "Node 'zeta' adicionado. Configure cluster_node_id='zeta' no node remoto antes de iniciá-lo.", ca_sha256: row.ca };
    await page.route('**/api/admin/maquinas', (route) => (route.request().method() === 'POST'
      ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) }) : route.fallback()));
    await page.click('.sb-item[data-target="screen-maquinas"]');
    if (!row.module) await page.locator('#screen-maquinas .tab-btn', { hasText: 'Nodes' }).click();
    await page.click(row.addButton);
    const dlg = page.locator('.modal').last();
    await dlg.locator('[name="nome"]').fill('zeta');
    await dlg.locator('[name="ip"]').fill('10.0.0.10');
    await dlg.locator('.modal-ok').click();
    const shown = page.locator('.modal .maq-node-added');
    await shown.waitFor();
    assert.equal(await shown.locator('.maq-added-id').textContent(), 'zeta', what);
    if (row.ca) assert.equal(await shown.locator('.maq-added-ca').textContent(), fp, what);
    else assert.equal(await shown.locator('.maq-added-ca-none').count(), 1, what);
    assert.match(await shown.locator('.maq-added-secret').textContent(), /mesmo definido ao inicializar a master/, what);
    const add = page.__requests.filter((r) => r.method === 'POST' && r.path === '/api/admin/maquinas');
    assert.equal(JSON.parse(add[0].body).nome, 'zeta', what);
    await shot(page, 'maquinas-node-added-' + row.screen + (row.ca ? '' : '-no-ca'));
    await clean(page);
    await ctx.close();
  }
});

test('desktop module: figures, dialog checks, edit body, sync toast, polling only while active', async (browser) => {
  const { ctx, page } = await open(browser, { width: 1280, height: 800 }, false);
  await page.clock.install();
  // Paused: only the test moves the page's clock (polls are counted below).
  await page.clock.pauseAt(new Date(Date.now() + 1000));
  await addModule(page);
  // Colour thresholds and durations.
  const cls = await page.evaluate(() => [69, 70, 89, 90].map((p) => window.Machines._pctClass(p)));
  assert.deepEqual(cls, ['safe', 'warn', 'warn', 'danger']);
  const durs = await page.evaluate(() => [0, undefined, 59, 60, 3599, 3600, 86399, 86400, 200000].map((s) => window.Machines._duration(s)));
  assert.deepEqual(durs, ['—', '—', '59s', '1m', '59m', '1h', '23h', '1d', '2d']);
  const css = await page.request.get(ORIGIN + '/css/screens/index.css');
  assert.match(css.headers()['content-type'], /^text\/css/);

  // Polling: nothing while the screen is inactive, one list read per 8 s while active.
  const lists = () => page.__requests.filter((r) => r.method === 'GET' && r.path === '/api/admin/maquinas').length;
  const base = lists();
  await page.clock.runFor(17000);
  assert.equal(lists(), base, 'no polling while inactive');
  await page.click('.sb-item[data-target="screen-maquinas"]');
  await page.clock.runFor(100);
  await page.locator('#screen-maquinas .node-card:not(.skeleton)').first().waitFor();
  const shown = lists();
  await page.clock.runFor(8000);
  // The poll's request reaches the route a moment after the timer fires.
  for (const until = Date.now() + 60000; lists() < shown + 1 && Date.now() < until;) await page.waitForTimeout(50);
  assert.equal(lists(), shown + 1);
  assert.equal(await page.textContent('.sb-item[data-target="screen-maquinas"] .sb-badge'), '2');

  // Init refuses an empty name and an 11-character secret before any request.
  const posts = () => page.__requests.filter((r) => r.method !== 'GET').length;
  const before = posts();
  await page.click('#screen-maquinas .maq-hero-actions .btn-secondary');
  let dlg = page.locator('.modal').last();
  await dlg.locator('[name="secret"]').fill('123456789012');
  await dlg.locator('.modal-ok').click();
  await page.locator('.toast', { hasText: 'Informe o nome do cluster.' }).first().waitFor();
  await dlg.locator('[name="nome"]').fill('C1');
  await dlg.locator('[name="secret"]').fill('12345678901');
  await dlg.locator('.modal-ok').click();
  await page.locator('.toast', { hasText: 'Secret mínimo 12 caracteres.' }).first().waitFor();
  await page.keyboard.press('Escape');
  // Load limit below 1 warns.
  const gamma = page.locator('#screen-maquinas .node-card', { hasText: 'gamma' });
  await gamma.locator('button', { hasText: 'Carga' }).click();
  dlg = page.locator('.modal').last();
  await dlg.locator('[name="carga_limite"]').fill('0');
  await dlg.locator('.modal-ok').click();
  await page.locator('.toast', { hasText: 'Informe um limite ≥ 1.' }).first().waitFor();
  await page.keyboard.press('Escape');
  assert.equal(posts(), before);
  // Edit leaves the emptied fields out.
  await gamma.locator('button[title="Editar"]').click();
  dlg = page.locator('.modal').last();
  await dlg.locator('[name="porta"]').fill('');
  await dlg.locator('[name="versao"]').fill('');
  await dlg.locator('.modal-ok').click();
  await page.locator('.toast', { hasText: 'Node atualizado.' }).first().waitFor();
  const put = page.__requests.filter((r) => r.method === 'PUT' && r.path === '/api/admin/maquinas/gamma');
  assert.deepEqual(JSON.parse(put[0].body), { nome: 'gamma', role: 'node', ip: '10.0.0.3' });
  // Sync toasts the server's message.
  await gamma.locator('button', { hasText: 'Sync' }).click();
  await page.locator('.toast', { hasText: 'sincronização solicitada' }).first().waitFor();
  await clean(page);
  await ctx.close();
});

test('phone: the nodes as cards and a status filter', async (browser) => {
  const { ctx, page } = await open(browser, { width: 390, height: 844 });
  await page.evaluate(() => document.querySelector('.bn-item[data-target="m-maquinas"]').click());
  const cards = page.locator('#m-maquinas .m-node-card');
  await cards.first().waitFor();
  assert.equal(await cards.count(), 4);
  assert.equal(await cards.filter({ hasText: XSS }).locator('.node-name').textContent(), XSS);
  assert.equal(await page.locator('#m-maquinas .maq-start-failure .maq-failure-text').textContent(), START_FAILURE);
  await shot(page, 'maquinas-phone');
  await page.locator('#m-maquinas .maq-pills .pill', { hasText: 'degraded' }).click();
  assert.equal(await cards.count(), 1);
  assert.equal(await cards.first().locator('.node-name').textContent(), 'gamma');
  await clean(page);
  await ctx.close();
});

(async () => {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
  let passed = 0;
  let failed = 0;
  for (const c of cases) {
    try {
      await c.fn(browser);
      passed++;
      console.log('ok   ' + c.name);
    } catch (e) {
      failed++;
      console.log('FAIL ' + c.name + '\n' + (e && e.stack ? e.stack : e));
    }
  }
  await browser.close();
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exit(failed ? 1 : 0);
})();
