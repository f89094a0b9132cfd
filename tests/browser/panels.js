// The reseller and representative pages in headless Chromium against the
// real server: desktop and phone layouts, real actions, no CSP violation and
// no page error. Environment: BASE_URL, PANEL_PASSWORD (of "rev.teste" and
// "rep.teste"), SHOT_DIR (screenshots), CHROMIUM (default /usr/bin/chromium).
// The reseller holds 40 credits and 120 clients, its representative 5 credits
// and 81 clients; cli_001, cli_002 (the reseller's) and rcli_010, rcli_011
// (the representative's) are logged in through the tunnel. Closes with
// "N passed, M failed".
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium, request } = require('playwright-core');

const BASE = process.env.BASE_URL;
const PASSWORD = process.env.PANEL_PASSWORD;
const SHOT_DIR = process.env.SHOT_DIR;
const ORIGIN = new URL(BASE).origin;
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
let addressSeq = 10;
let revPassword = PASSWORD;  // the reseller's, as its own changes leave it
const allErrors = [];
let lastPage = null;

async function newPage(browser, viewport) {
  const phone = viewport.width <= 768;
  const ctx = await browser.newContext({ viewport, isMobile: phone, hasTouch: phone,
    extraHTTPHeaders: { 'X-Real-IP': '10.9.2.' + (addressSeq++) } });
  ctx.setDefaultTimeout(60000);  // a hang guard: a loaded machine is slow, never this slow
  await ctx.route('**/*', (route) => (new URL(route.request().url()).origin === ORIGIN ? route.continue() : route.abort()));
  await ctx.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => { window.__csp.push(e.violatedDirective + ' ' + e.blockedURI); });
  });
  const page = await ctx.newPage();
  lastPage = page;
  page.__errors = [];
  page.__requests = [];
  page.__failed = [];
  page.on('pageerror', (e) => { page.__errors.push(String(e)); allErrors.push(String(e)); });
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) page.__errors.push('CSP: ' + m.text()); });
  page.on('request', (r) => {
    if (r.url().startsWith(ORIGIN + '/api/') && r.method() !== 'GET') {
      page.__requests.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() });
    }
  });
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (u.origin === ORIGIN && !u.pathname.startsWith('/api/') && r.status() >= 400) page.__failed.push(u.pathname + ' ' + r.status());
  });
  page.on('requestfailed', (r) => {
    const u = new URL(r.url());
    if (u.origin === ORIGIN) page.__failed.push(u.pathname + ' failed ' + (r.failure() || {}).errorText);
  });
  return { ctx, page };
}

async function clean(page) {
  const seen = await page.evaluate(() => window.__csp);
  assert.deepEqual(seen, [], 'CSP violations: ' + seen.join('; '));
  assert.deepEqual(page.__errors, [], 'page errors: ' + page.__errors.join('; '));
  assert.equal(await page.evaluate(() => window.__xss), undefined, 'a server text ran as markup');
  // The base sheet the pages link is the one same-origin asset that fails.
  const failed = [...new Set(page.__failed)];
  assert.ok(failed.every((f) => f.startsWith('/css/adminDashboard.css ')), 'failed assets: ' + failed.join('; '));
  const status = await page.evaluate(async () => (await fetch('/css/adminDashboard.css')).status);
  assert.equal(status, 404);
}

async function login(page, user, pass, where) {
  await page.goto(BASE + '/login');
  await page.fill('#login', user);
  await page.fill('#senha', pass || PASSWORD);
  await page.click('#btnEntrar');
  await page.waitForURL(BASE + where);
}

async function shot(page, name) {
  if (!SHOT_DIR) return;
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(SHOT_DIR, name + '.png') });
}

// A logged-in API client: another session of the same account.
async function apiSession(user, pass, ip) {
  const api = await request.newContext({ extraHTTPHeaders: { 'X-Real-IP': ip } });
  const r = await api.post(BASE + '/login', { data: { usuario: user, senha: pass } });
  assert.equal(r.status(), 200, await r.text());
  return api;
}

// The element lies within the window and its card shows it without a
// sideways scroll.
async function fullyShown(page, locator) {
  const box = await locator.boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= page.viewportSize().width, 'outside the window: ' + JSON.stringify(box));
  const hidden = await locator.evaluate((el) => {
    const card = el.closest('.card');
    const r = el.getBoundingClientRect();
    const c = card.getBoundingClientRect();
    return card.scrollWidth > card.clientWidth + 1 || r.right > c.right || r.left < c.left;
  });
  assert.equal(hidden, false, 'the card scrolls sideways or cuts the element');
}

async function endSessionRow(page, user) {
  const row = page.locator('#sessTable tr', { hasText: user });
  await row.locator('button', { hasText: 'Encerrar' }).click();
  await confirmDialog(page);
  await toast(page, 'Sessão de ' + user + ' encerrada.');
  await page.waitForFunction((u) => !document.getElementById('sessTable').textContent.includes(u), user);
}

function sent(page, method, prefix) { return page.__requests.filter((r) => r.method === method && r.path.startsWith(prefix)); }

async function fillDialog(page, values) {
  const dlg = page.locator('.modal').last();
  for (const [name, value] of Object.entries(values)) {
    const el = dlg.locator('[name="' + name + '"]');
    if (typeof value === 'boolean') await el.setChecked(value);
    else if (await el.evaluate((e) => e.tagName) === 'SELECT') await el.selectOption({ label: value });
    else await el.fill(String(value));
  }
  return dlg;
}
async function confirmDialog(page) { await page.locator('.modal .modal-foot button.primary').last().click(); }
async function toast(page, text) { await page.locator('.toast', { hasText: text }).first().waitFor(); }
async function noDialog(page) { await page.waitForFunction(() => !document.querySelector('.modal-overlay')); }
async function closeDialogs(page) { while (await page.locator('.modal-overlay').count()) await page.keyboard.press('Escape'); }

const cases = [];
function test(name, fn) { cases.push({ name, fn }); }

test('no session: the guards answer JSON, not a page', async () => {
  const api = await request.newContext({ extraHTTPHeaders: { 'X-Real-IP': '10.9.3.1' } });
  for (const p of ['/revenda', '/representante']) {
    const r = await api.get(BASE + p, { maxRedirects: 0 });
    assert.equal(r.status(), 401, p);
    assert.equal(await r.text(), '{"error":"não autenticado"}\n');
  }
  await api.dispose();
});

test('reseller desktop: clients, representatives, prices, credits, showcase, settings, password, sessions', async (browser) => {
  const { ctx, page } = await newPage(browser, DESKTOP);
  await login(page, 'rev.teste', PASSWORD, '/revenda');
  assert.equal(await page.title(), 'Painel Revendedor');
  assert.ok(await page.locator('.desktop-shell .sidebar').isVisible());
  assert.ok(!(await page.locator('.mobile-shell').isVisible()));
  assert.equal(await page.textContent('.sidebar [data-profile="name"]'), 'Revenda');
  assert.equal(await page.textContent('.sidebar [data-profile="initial"]'), 'R');
  await page.waitForFunction(() => document.querySelector('.desktop-shell [data-cred="saldo"]').textContent === '40');
  await shot(page, 'rev-desktop-dashboard');

  // Clients: 120 seeded give three pages; markup in a name stays text.
  await page.click('.nav-item[data-screen="clientes"]');
  await page.locator('#cliPager', { hasText: 'Exibindo 1–50 de 201' }).waitFor();
  await page.locator('#cliTable td', { hasText: '<img src=x' }).first().waitFor();
  // Every column fits at 1280 px, the row actions included, also on a row
  // with a plan, an expiry and a long e-mail.
  await fullyShown(page, page.locator('#cliTable tr').first().locator('td.actions button').last());
  await shot(page, 'rev-desktop-clientes');
  await page.fill('#cliSearch', 'Nome Comprido');
  await page.locator('#cliPager', { hasText: '1 cliente(s)' }).waitFor();
  await fullyShown(page, page.locator('#cliTable tr', { hasText: 'cli_001' }).locator('button', { hasText: 'Excluir' }));
  await shot(page, 'rev-desktop-clientes-busca');
  await page.fill('#cliSearch', '');
  await page.locator('#cliPager', { hasText: 'Exibindo 1–50 de 201' }).waitFor();
  // Balance check before sending: 41 connections against 40 credits.
  await page.click('.topbar [data-action="novo-cliente"]');
  await fillDialog(page, { nome: 'Cliente Web', usuario: 'web_cli', senha: 'segredo1', conexoes: 41, plano_id: 'Plano Ouro (30d)' });
  await confirmDialog(page);
  await toast(page, 'Saldo insuficiente: custo estimado 41 crédito(s), saldo disponível 40.');
  await fillDialog(page, { usuario: 'web cli' });
  await confirmDialog(page);
  await toast(page, 'Login não pode conter espaços.');
  assert.equal(sent(page, 'POST', '/api/revenda/clientes').length, 0);
  await fillDialog(page, { usuario: 'web_cli', conexoes: 2 });
  await confirmDialog(page);
  await toast(page, 'Cliente Cliente Web criado. 2 crédito(s) debitado(s).');
  await noDialog(page);
  await page.locator('#cliPager', { hasText: 'de 202' }).waitFor();
  // A taken login: the server's 409 text, the dialog kept open.
  await page.click('.topbar [data-action="novo-cliente"]');
  await fillDialog(page, { nome: 'Outro', usuario: 'web_cli', senha: 'segredo1', conexoes: 1 });
  await confirmDialog(page);
  await toast(page, 'login já existe');
  assert.equal(await page.locator('.modal').count(), 1);
  await closeDialogs(page);

  // Representatives: 0 initial credits send no creditos_iniciais.
  await page.click('.nav-item[data-screen="reps"]');
  await page.locator('#repTable tr', { hasText: 'Rep Teste' }).waitFor();
  await page.click('[data-action="novo-rep"]');
  await fillDialog(page, { nome: 'Rep Web', usuario: 'rep_web', senha: 'segredo1' });
  await confirmDialog(page);
  await toast(page, 'Representante Rep Web criado.');
  const body = JSON.parse(sent(page, 'POST', '/api/revenda/representantes')[0].body);
  assert.equal(body.creditos_iniciais, undefined);
  assert.equal(body.limite_credito, 100);
  await page.locator('#repTable tr', { hasText: 'Rep Web' }).waitFor();
  await shot(page, 'rev-desktop-reps');

  // Prices: typed the Brazilian way, shown as understood before sending;
  // what cannot be read is refused on the page.
  await page.click('.nav-item[data-screen="planos"]');
  await page.locator('.plan-card', { hasText: 'Plano Ouro' }).locator('button').click();
  await fillDialog(page, { preco: '12,345' });
  assert.equal(await page.locator('.modal .money-hint').last().textContent(), 'valor não reconhecido');
  let before = page.__requests.length;
  await confirmDialog(page);
  await toast(page, 'Preço inválido: "12,345" não é um valor em reais');
  assert.equal(page.__requests.length, before);
  await fillDialog(page, { preco: 'R$ 21,90' });
  assert.equal(await page.locator('.modal .money-hint').last().textContent(), 'R$ 21,90');
  await confirmDialog(page);
  await toast(page, 'Preço definido: R$ 21,90');
  await page.locator('.plan-card', { hasText: 'R$ 21,90' }).waitFor();
  assert.deepEqual(sent(page, 'PUT', '/api/revenda/precos/').map((r) => JSON.parse(r.body)), [{ preco: 21.9 }]);
  await shot(page, 'rev-desktop-planos');

  // Credits: the ledger, a package order; amounts as the rest of the panel
  // writes them.
  await page.click('.nav-item[data-screen="creditos"]');
  assert.equal(await page.locator('.package', { hasText: 'Pacote Grande' }).locator('.price').textContent(), 'R$ 1.250,00');
  assert.equal(await page.locator('.package', { hasText: 'Pacote 100' }).locator('.price').textContent(), 'R$ 49,90');
  await page.locator('.package', { hasText: 'Pacote 100' }).locator('button').click();
  await confirmDialog(page);
  await toast(page, 'Pedido registrado!');
  await page.click('[data-action="comprar"]');
  await confirmDialog(page);
  await toast(page, 'Informe a quantidade.');
  // A free top-up: "45,00" is R$ 45,00, shown before sending; an amount that
  // cannot be read sends nothing.
  await fillDialog(page, { creditos: '10', valor: '45.000,0x' });
  assert.equal(await page.locator('.modal .money-hint').last().textContent(), 'valor não reconhecido');
  before = page.__requests.length;
  await confirmDialog(page);
  await toast(page, 'Valor inválido: "45.000,0x" não é um valor em reais');
  assert.equal(page.__requests.length, before);
  await fillDialog(page, { valor: '45,00' });
  assert.equal(await page.locator('.modal .money-hint').last().textContent(), 'R$ 45,00');
  const [order] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/revenda/pedidos') && r.request().method() === 'POST'), confirmDialog(page)]);
  assert.ok(order.ok(), order.status() + ' ' + (await order.text()));
  assert.deepEqual(JSON.parse(order.request().postData()), { creditos: 10, valor_brl: 45 });
  await toast(page, 'Pedido registrado!');
  await closeDialogs(page);
  await shot(page, 'rev-desktop-creditos');

  // Showcase: the toggle and the settings are saved; a bad colour is refused.
  await page.click('.nav-item[data-screen="landing"]');
  await page.locator('#landingOrders td', { hasText: 'R$ 49,90' }).waitFor();
  await page.click('#landingToggle');
  await toast(page, 'Landing page ativada.');
  await page.fill('[data-setting="cor_destaque"]', 'vermelho');
  await page.click('[data-action="salvar-landing"]');
  await toast(page, 'cor_destaque inválida (use #rrggbb)');
  await page.fill('[data-setting="cor_destaque"]', '#00AA11');
  await page.fill('[data-setting="mensagem_boas_vindas"]', '  Bem-vindo à <b>vitrine</b> ');
  await page.click('[data-action="salvar-landing"]');
  await toast(page, 'Vitrine salva.');
  await shot(page, 'rev-desktop-landing');

  // Settings: the saved name fills the screen; a bad e-mail is refused.
  await page.click('.nav-item[data-screen="config"]');
  assert.equal(await page.inputValue('[data-setting="nome"]'), 'Revenda Teste');
  await page.fill('[data-setting="email"]', 'sem-arroba');
  await page.click('[data-action="salvar-config"]');
  await confirmDialog(page);
  await toast(page, 'e-mail inválido');
  await page.fill('[data-setting="nome"]', 'Revenda Norte');
  await page.fill('[data-setting="email"]', 'contato@norte.example');
  await page.fill('[data-setting="webhook_url"]', 'https://hooks.norte.example/x');
  await page.click('[data-action="salvar-config"]');
  await confirmDialog(page);
  await toast(page, 'Configurações salvas.');

  // Password: a wrong current one is answered in place; the change ends the
  // account's other session and keeps this one.
  const other = await apiSession('rev.teste', revPassword, '10.9.3.3');
  await page.click('[data-action="alterar-senha"]');
  await fillDialog(page, { atual: 'errada-123', nova: 'nova-senha-2', conf: 'nova-senha-2' });
  await confirmDialog(page);
  await toast(page, 'senha atual incorreta');
  assert.equal(page.url(), BASE + '/revenda');
  await fillDialog(page, { atual: revPassword });
  await confirmDialog(page);
  await toast(page, 'Senha alterada!');
  revPassword = 'nova-senha-2';
  assert.equal((await other.get(BASE + '/api/revenda/saldo')).status(), 401);
  await other.dispose();
  await shot(page, 'rev-desktop-config');

  // After a reload both screens show what was saved.
  await page.reload();
  await page.waitForFunction(() => document.querySelector('[data-setting="email"]').value === 'contato@norte.example');
  assert.equal(await page.inputValue('[data-setting="nome"]'), 'Revenda Norte');
  assert.equal(await page.inputValue('[data-setting="webhook_url"]'), 'https://hooks.norte.example/x');
  assert.equal(await page.inputValue('[data-setting="cor_destaque"]'), '#00AA11');
  assert.equal(await page.inputValue('[data-setting="mensagem_boas_vindas"]'), 'Bem-vindo à <b>vitrine</b>');
  assert.equal(await page.getAttribute('#landingToggle', 'aria-pressed'), 'true');
  assert.equal(await page.textContent('#landingState'), 'Ativa');

  // Sessions: its two clients and its representative's two; every column
  // fits; ending one closes its tunnel.
  await page.click('.nav-item[data-screen="sessoes"]');
  await page.locator('#sessTable tr', { hasText: 'rcli_011' }).waitFor();
  assert.equal(await page.locator('#sessTable tr').count(), 4);
  await fullyShown(page, page.locator('#sessTable tr').first().locator('button', { hasText: 'Encerrar' }));
  await shot(page, 'rev-desktop-sessoes');
  await endSessionRow(page, 'cli_001');
  assert.equal(await page.locator('#sessTable tr').count(), 3);
  await clean(page);
  await ctx.close();
});

test('reseller phone: five screens, 100 cards, representatives, test account, settings, password, sessions', async (browser) => {
  const { ctx, page } = await newPage(browser, PHONE);
  await login(page, 'rev.teste', revPassword, '/revenda');
  assert.ok(await page.locator('.bottom-nav').isVisible());
  assert.ok(!(await page.locator('.desktop-shell').isVisible()));
  await page.locator('#m-home', { hasText: 'Olá,' }).waitFor();
  await page.waitForFunction(() => document.getElementById('mBadgeReps').textContent === '2');
  await shot(page, 'rev-phone-home');
  await page.click('.bn-item[data-m="clientes"]');
  await page.locator('#m-clientes', { hasText: 'Mostrando 100 de 202' }).waitFor();
  assert.equal(await page.locator('#m-clientes .m-card.client').count(), 100);
  await shot(page, 'rev-phone-clientes');
  // A session ended from its sheet.
  await page.click('.bn-item[data-m="sessoes"]');
  await page.locator('#m-sessoes .m-card.session', { hasText: 'cli_002' }).first().click();
  await shot(page, 'rev-phone-sessoes');
  await confirmDialog(page);
  await toast(page, 'Sessão de cli_002 encerrada.');
  await page.waitForFunction(() => !document.getElementById('m-sessoes').textContent.includes('cli_002'));

  // Representatives: cap 0 sent as 100, 3 initial credits; +50 above the own balance refused; -1 sent.
  await page.click('.bn-item[data-m="reps"]');
  await page.locator('#m-reps .m-card.rep', { hasText: 'Rep Web' }).waitFor();
  await page.click('#m-reps .m-title .icon-btn');
  await fillDialog(page, { nome: 'Rep Mob', usuario: 'rep_mob', senha: 'segredo1', limite: 0, iniciais: 3 });
  await confirmDialog(page);
  await toast(page, 'Representante Rep Mob criado. 3 créditos transferidos.');
  const created = JSON.parse(sent(page, 'POST', '/api/revenda/representantes')[0].body);
  assert.equal(created.limite_credito, 100);
  assert.equal(created.creditos_iniciais, 3);
  await page.locator('#m-reps .m-card.rep', { hasText: 'Rep Mob' }).click();
  await fillDialog(page, { ajuste: 50 });
  await confirmDialog(page);
  await toast(page, 'Você não tem saldo suficiente.');
  assert.equal(sent(page, 'PUT', '/api/revenda/representantes').length, 0);
  await fillDialog(page, { ajuste: -1 });
  await confirmDialog(page);
  await toast(page, 'Rep Mob atualizado. 1 creds devolvidos.');
  assert.equal(JSON.parse(sent(page, 'PUT', '/api/revenda/representantes')[0].body).ajuste_creditos, -1);
  await noDialog(page);
  await shot(page, 'rev-phone-reps');
  // Deleting it returns its balance and removes its card.
  await page.locator('#m-reps .m-card.rep', { hasText: 'Rep Mob' }).click();
  await page.locator('.modal button', { hasText: 'Excluir Representante' }).click();
  await confirmDialog(page);
  await toast(page, 'Representante excluído com sucesso.');
  await page.waitForFunction(() => !document.querySelector('#m-reps').textContent.includes('Rep Mob'));

  // Test account: random password shown once.
  await page.click('.bn-item[data-m="home"]');
  await page.locator('#m-home .q', { hasText: 'Gerar Teste' }).click();
  await confirmDialog(page);
  await toast(page, '(24 horas)');
  const pwd = await page.locator('.test-account dd').nth(1).textContent();
  assert.match(pwd, /^[A-Za-z0-9]{12}$/);
  await shot(page, 'rev-phone-teste');
  await closeDialogs(page);
  await page.click('.bn-item[data-m="mais"]');
  await shot(page, 'rev-phone-mais');
  // Settings and password from the gear: the saved profile fills the form;
  // the showcase is left to the desktop.
  await page.click('#mGear');
  const gear = page.locator('.modal').last();
  assert.equal(await gear.locator('[name="nome"]').inputValue(), 'Revenda Norte');
  assert.equal(await gear.locator('[name="email"]').inputValue(), 'contato@norte.example');
  await shot(page, 'rev-phone-config');
  const other = await apiSession('rev.teste', revPassword, '10.9.3.4');
  // A wrong current password saves nothing, not even the new name: one
  // request carries the profile and the password.
  await fillDialog(page, { nome: 'Nome Novo', atual: 'errada-123', nova: 'nova-senha-3', conf: 'nova-senha-3' });
  await confirmDialog(page);
  await toast(page, 'senha atual incorreta');
  assert.equal(page.url(), BASE + '/revenda');
  assert.equal(sent(page, 'PUT', '/api/revenda/perfil/senha').length, 0);
  const unchanged = await other.get(BASE + '/api/revenda/dashboard');
  assert.equal(unchanged.status(), 200);
  assert.equal((await unchanged.json()).config.nome, 'Revenda Norte');
  await fillDialog(page, { nome: 'Revenda Norte', webhook_url: 'https://hooks.norte.example/phone', atual: revPassword, nova: 'nova-senha-3', conf: 'nova-senha-3' });
  await confirmDialog(page);
  await toast(page, 'Configurações salvas.');
  revPassword = 'nova-senha-3';
  assert.equal((await other.get(BASE + '/api/revenda/saldo')).status(), 401);
  await other.dispose();
  await noDialog(page);
  await page.click('.bn-item[data-m="mais"]');
  await page.locator('#m-mais .menu-item', { hasText: 'Landing Page' }).click();
  await page.locator('.modal', { hasText: 'Acesso completo disponível no painel desktop.' }).waitFor();
  await closeDialogs(page);

  // avatarStyle: only whole colour values are used.
  const verdicts = await page.evaluate(() => [
    '#fff', '#ffffffff', 'rgb(1, 2, 3)', 'rgba(1,2,3,.5)', 'hsl(120deg 50% 50%)', 'linear-gradient(135deg, #fff, rgb(0,0,0))',
    'linear-gradient(to right, #000 10%, #fff)', '#fff;x', 'rgb(0,0,0) url(x)', 'linear-gradient(red, url(x))', '#ggg', 'hsl(1,2%,3%);color:red',
  ].map((c) => Utils.colorOk(c)));
  assert.deepEqual(verdicts, [true, true, true, true, true, true, true, false, false, false, false, false]);
  await clean(page);
  await ctx.close();
});

test('representative desktop: client with plan, password answers, webhook via phone', async (browser) => {
  const { ctx, page } = await newPage(browser, DESKTOP);
  await login(page, 'rep.teste', PASSWORD, '/representante');
  assert.equal(await page.title(), 'Painel Representante');
  assert.equal(await page.textContent('.sidebar .profile [data-profile="name"]'), 'Representante');
  assert.equal(await page.textContent('.sidebar .profile [data-profile="initial"]'), 'R');
  await page.waitForFunction(() => document.querySelector('.desktop-shell [data-cred="saldo"]').textContent === '5');
  await shot(page, 'rep-desktop-dashboard');
  await page.click('.nav-item[data-screen="clientes"]');
  await page.locator('#cliPager', { hasText: 'de 81' }).waitFor();
  await page.click('.topbar [data-action="novo-cliente"]');
  await fillDialog(page, { nome: 'Rep Cli', usuario: 'rep_cli', senha: 'segredo1', conexoes: 6, plano_id: 'Plano Ouro (30d)' });
  await confirmDialog(page);
  await toast(page, 'Saldo insuficiente: custo 6 crédito(s), disponível 5');
  await fillDialog(page, { conexoes: 1 });
  await confirmDialog(page);
  await toast(page, 'Cliente Rep Cli criado.');
  await page.locator('#cliPager', { hasText: 'de 82' }).waitFor();
  await shot(page, 'rep-desktop-clientes');
  // Its own two clients' sessions only; ending one closes its tunnel.
  await page.click('.nav-item[data-screen="sessoes"]');
  await page.locator('#sessTable tr', { hasText: 'rcli_011' }).waitFor();
  assert.equal(await page.locator('#sessTable tr').count(), 2);
  await shot(page, 'rep-desktop-sessoes');
  await endSessionRow(page, 'rcli_010');
  for (const s of ['planos', 'creditos']) {
    await page.click('.nav-item[data-screen="' + s + '"]');
    if (s === 'planos') {
      // Its own price and the reseller's, as the rest of the panel writes amounts.
      const card = page.locator('.plan-card', { hasText: 'Plano Ouro' });
      await card.waitFor();
      assert.equal(await card.locator('.price').textContent(), 'R$ 1.250,00');
      await card.locator('small', { hasText: 'Ref. revenda' }).waitFor();
      assert.equal(await card.locator('small', { hasText: 'Ref. revenda' }).textContent(), 'Ref. revenda: R$ 21,90');
    }
    await shot(page, 'rep-desktop-' + s);
  }
  // A wrong current password: the handler's 401 is shown, the page stays.
  await page.click('.nav-item[data-screen="config"]');
  await page.click('#btnSenha');
  await fillDialog(page, { atual: 'errada-123', nova: 'nova-senha-1', conf: 'nova-senha-1' });
  await confirmDialog(page);
  await toast(page, 'senha atual incorreta');
  assert.equal(page.url(), BASE + '/representante');
  assert.equal(await page.locator('.modal').count(), 1);
  await shot(page, 'rep-desktop-config');
  await closeDialogs(page);
  await clean(page);
  // The session ends elsewhere: the next poll goes to /login.
  const cookies = await ctx.cookies();
  const other = await request.newContext({ extraHTTPHeaders: { 'X-Real-IP': '10.9.3.2',
    Cookie: cookies.map((c) => c.name + '=' + c.value).join('; ') } });
  assert.equal((await other.post(BASE + '/logout')).status(), 200);
  await other.dispose();
  for (let i = 0; i < 240 && page.url() !== BASE + '/login'; i++) await new Promise((r) => setTimeout(r, 250));
  assert.equal(page.url(), BASE + '/login');
  await ctx.close();
});

test('representative phone: four sections, 80 cards, creation without a plan, webhook, password', async (browser) => {
  const { ctx, page } = await newPage(browser, PHONE);
  await login(page, 'rep.teste', PASSWORD, '/representante');
  await page.locator('#m-inicio', { hasText: 'Olá,' }).waitFor();
  await shot(page, 'rep-phone-inicio');
  await page.click('.bn-item[data-m="clientes"]');
  await page.locator('#m-clientes', { hasText: '+2' }).waitFor();
  assert.equal(await page.locator('#m-clientes .m-card.client').count(), 80);
  await shot(page, 'rep-phone-clientes');
  await page.click('#mFab');
  // All 4 credits left: the balance goes to 0.
  await fillDialog(page, { nome: 'Rep Mob Cli', usuario: 'rep_mcli', senha: 'segredo1', conexoes: 4 });
  await confirmDialog(page);
  await toast(page, 'Cliente Rep Mob Cli criado. 4 crédito(s) debitado(s).');
  const b = JSON.parse(sent(page, 'POST', '/api/representante/clientes')[0].body);
  assert.equal(b.plano_id, undefined);
  assert.equal(b.email, undefined);
  // With balance 0 the phone form lets the creation through; the server's 402 is shown.
  await page.waitForFunction(() => Store.get('stats') && Store.get('stats').saldoCreditos === 0);
  await page.click('#mFab');
  await fillDialog(page, { nome: 'Sem Saldo', usuario: 'rep_m0', senha: 'segredo1', conexoes: 1 });
  await confirmDialog(page);
  await toast(page, 'saldo insuficiente');
  assert.equal(sent(page, 'POST', '/api/representante/clientes').length, 2);
  assert.equal(await page.locator('.modal').count(), 1);
  await closeDialogs(page);
  await page.click('.bn-item[data-m="sessoes"]');
  await page.locator('#m-sessoes .m-card.session', { hasText: 'rcli_011' }).first().click();
  await shot(page, 'rep-phone-sessoes');
  await confirmDialog(page);
  await toast(page, 'Sessão de rcli_011 encerrada.');
  await page.waitForFunction(() => !document.getElementById('m-sessoes').textContent.includes('rcli_011'));
  await page.click('.bn-item[data-m="mais"]');
  await shot(page, 'rep-phone-mais');
  await page.locator('#m-mais .menu-item', { hasText: 'Configurações' }).click();
  await fillDialog(page, { webhook_url: ' https://hook.example/x ' });
  await confirmDialog(page);
  await toast(page, 'Configurações salvas.');
  await page.locator('#m-mais .menu-item', { hasText: 'Alterar Senha' }).click();
  await fillDialog(page, { atual: PASSWORD, nova: 'nova-senha-1', conf: 'nova-senha-1' });
  await confirmDialog(page);
  await toast(page, 'Senha alterada!');
  await clean(page);
  await ctx.close();
  // The new password logs in.
  const again = await newPage(browser, PHONE);
  await login(again.page, 'rep.teste', 'nova-senha-1', '/representante');
  await again.ctx.close();
});

(async () => {
  if (SHOT_DIR) {
    fs.rmSync(SHOT_DIR, { recursive: true, force: true });
    fs.mkdirSync(SHOT_DIR, { recursive: true });
  }
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
  let passed = 0;
  let failed = 0;
  const only = process.env.ONLY;
  for (const c of cases) {
    if (only && !c.name.includes(only)) continue;
    const t0 = Date.now();
    try {
      await c.fn(browser);
      passed++;
      console.log('ok   ' + c.name + ' (' + (Date.now() - t0) + ' ms)');
    } catch (e) {
      failed++;
      if (SHOT_DIR && lastPage) await lastPage.screenshot({ path: path.join(SHOT_DIR, 'failure-' + failed + '.png') }).catch(() => {});
      console.log('FAIL ' + c.name + '\n' + (e && e.stack || e) + '\npage errors: ' + allErrors.join('\n'));
    }
  }
  await browser.close();
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exit(failed ? 1 : 0);
})();
