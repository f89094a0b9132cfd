// The admin page in headless Chromium against the real server: desktop and
// phone layouts, a few real actions, no CSP violation and no page error.
// Environment: BASE_URL (the panel), ADMIN_PASSWORD, SHOT_DIR (screenshots),
// ETC_DIR (the server's config.json), CALLS_LOG (the systemctl stand-ins'
// record), CHROMIUM (executable, default /usr/bin/chromium). The database
// holds 120 seeded clients "pg_000".."pg_119".
// Prints one line per case, the created test login ("TEST_LOGIN ...") and
// closes with "N passed, M failed".
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { chromium, request } = require('playwright-core');
const { selectCases } = require('./case_filter');

const BASE = process.env.BASE_URL;
const PASSWORD = process.env.ADMIN_PASSWORD;
const SHOT_DIR = process.env.SHOT_DIR;
const CONFIG = path.join(process.env.ETC_DIR || '.', 'config.json');
const CALLS_LOG = process.env.CALLS_LOG;
const configAtStart = fs.readFileSync(CONFIG, 'utf8');
const ORIGIN = new URL(BASE).origin;
const XSS = '<img src=x onerror="window.__xss=1">';
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
let addressSeq = 10;
const allErrors = [];  // every page's errors, printed when a case fails
let lastPage = null;   // photographed when a case fails

async function newPage(browser, viewport, opts = {}) {
  const ctx = await browser.newContext({
    viewport,
    isMobile: viewport.width <= 768 && !opts.plain,
    hasTouch: viewport.width <= 768 && !opts.plain,
    extraHTTPHeaders: { 'X-Real-IP': '10.9.1.' + (addressSeq++) },
  });
  ctx.setDefaultTimeout(60000);  // a hang guard: a loaded machine is slow, never this slow
  await ctx.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === ORIGIN) return route.continue();
    return route.abort();
  });
  await ctx.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  const page = await ctx.newPage();
  lastPage = page;
  page.__errors = [];
  page.__requests = [];
  page.on('pageerror', (e) => { page.__errors.push(String(e)); allErrors.push(String(e)); });
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) page.__errors.push('CSP: ' + m.text());
  });
  page.on('request', (r) => {
    if (r.url().startsWith(ORIGIN + '/api/') && r.method() !== 'GET') {
      page.__requests.push({ method: r.method(), path: new URL(r.url()).pathname + new URL(r.url()).search, body: r.postData() });
    }
  });
  return { ctx, page };
}

async function clean(page) {
  const seen = await page.evaluate(() => window.__csp);
  assert.deepEqual(seen, [], 'CSP violations: ' + seen.join('; '));
  assert.deepEqual(page.__errors, [], 'page errors: ' + page.__errors.join('; '));
  assert.equal(await page.evaluate(() => window.__xss), undefined, 'a server text ran as markup');
}

async function login(page) {
  await page.goto(BASE + '/login');
  await page.fill('#login', 'admin');
  await page.fill('#senha', PASSWORD);
  await page.click('#btnEntrar');
  await page.waitForURL(BASE + '/admin');
}

// at: an element to show (the page is scrolled to it instead of to the top).
async function shot(page, name, at) {
  if (!SHOT_DIR) return;
  if (at) await at.scrollIntoViewIfNeeded();
  else await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForTimeout(350);  // let the entry animations finish
  await page.screenshot({ path: path.join(SHOT_DIR, name + '.png') });
}

function sent(page, method, prefix) {
  return page.__requests.filter((r) => r.method === method && r.path.startsWith(prefix));
}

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

async function toast(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor();
}

// ---- cases ---------------------------------------------------------------

const cases = [];
function test(name, fn) { cases.push({ name, fn }); }

// The kit's money parser in node: pt-BR amounts (comma decimals, dot
// thousands, an optional "R$") as integer cents, NaN for what it cannot read.
test('kit: the money parser reads pt-BR amounts as cents', async () => {
  const sandbox = { window: {} };
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(path.join(__dirname, '../../web/js/panelKit.js'), 'utf8'), sandbox);
  const parse = sandbox.window.PanelKit.parseMoney;
  const table = [
    ['45,00', 4500], ['1.500', 150000], ['1.250,00', 125000], ['R$ 21,90', 2190], ['R$1.500', 150000],
    ['R$\u00a01.234,56', 123456], ['r$ 3', 300], ['  7,00 ', 700], ['45', 4500], ['45,5', 4550], ['0,99', 99], ['0', 0],
    ['21.90', 2190], ['1.5', 150], ['12.345.678,90', 1234567890], ['999.999.999,99', 99999999999],
    ['', NaN], ['R$', NaN], ['abc', NaN], ['-1', NaN], ['+5', NaN], ['1,234', NaN], ['12,345', NaN], ['45,', NaN],
    [',50', NaN], ['1.50.000', NaN], ['1.5000', NaN], ['1 500', NaN], ['1,500.00', NaN], ['1e3', NaN], ['Infinity', NaN],
    ['1.000.000.000', NaN], ['45,00 reais', NaN]];
  for (const [typed, cents] of table) {
    const got = parse(typed);
    assert.ok(Object.is(got, cents), JSON.stringify(typed) + ' read as ' + got + ', expected ' + cents);
  }
  // Percentages through the same parser, in hundredths of a percent.
  const percents = [['2,5', 250], ['2,50%', 250], ['2,5 %', 250], ['12.5', 1250], ['0', 0], ['100', 10000], ['1.250,5', 125050],
    ['', NaN], ['%', NaN], ['R$ 2,5', NaN], ['2,555', NaN], ['-1', NaN], ['2,5%%', NaN]];
  for (const [typed, hundredths] of percents) {
    const got = sandbox.window.PanelKit.parsePercent(typed);
    assert.ok(Object.is(got, hundredths), JSON.stringify(typed) + ' read as ' + got + ', expected ' + hundredths);
  }
});

test('desktop: login lands on /admin, screens and actions', async (browser) => {
  const { ctx, page } = await newPage(browser, DESKTOP);
  await login(page);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'desktop');
  assert.equal(await page.title(), 'Admin');
  assert.ok(await page.locator('.sidebar').isVisible());
  assert.ok(!(await page.locator('.mobile-shell').isVisible()));
  assert.equal(await page.getAttribute('html', 'data-theme'), 'quenlo-dawn');
  await page.locator('#health-list .health-row').first().waitFor();
  await shot(page, 'desktop-principal');

  // Comercial: a plan with a price and one with price 0 (Grátis).
  await page.click('.sb-item[data-target="screen-comercial"]');
  assert.equal(await page.textContent('#tb-title'), 'Comercial');
  for (const [nome, preco] of [['Plano Ouro', '19,9'], ['Plano Livre', '0']]) {
    await page.click('#comercial-body .toolbar .btn-primary');
    await fillDialog(page, { nome, maximo_dias: '30', maximo_conexoes: '2', preco });
    await page.locator('.modal .modal-ok').last().click();
    await page.locator('.plan-card', { hasText: nome }).waitFor();
  }
  assert.equal(await page.locator('.plan-card', { hasText: 'Plano Ouro' }).locator('.plan-price').textContent(), 'R$ 19,90');
  assert.equal(await page.locator('.plan-card', { hasText: 'Plano Livre' }).locator('.plan-price').textContent(), 'Grátis');
  const precos = sent(page, 'POST', '/api/admin/planos/').map((r) => JSON.parse(r.body));
  assert.deepEqual(precos, [{ preco: 19.9 }, { preco: 0 }]);
  // A negative price is refused on the page.
  const before = page.__requests.length;
  await page.click('#comercial-body .toolbar .btn-primary');
  await fillDialog(page, { nome: 'Negativo', preco: '-1' });
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'Preço inválido');
  assert.equal(page.__requests.length, before);
  await page.keyboard.press('Escape');
  await shot(page, 'desktop-comercial');

  // A package starts inactive.
  await page.click('.tab-btn[data-tab="pacotes"]');
  await page.click('#comercial-body .toolbar .btn-primary');
  await fillDialog(page, { nome: 'Pacote 100', creditos: '100', preco_brl: '49,90' });
  await page.locator('.modal .modal-ok').last().click();
  await page.locator('.plan-card', { hasText: 'Pacote 100' }).locator('.chip', { hasText: 'Inativo' }).waitFor();
  assert.equal(await page.locator('.plan-card', { hasText: 'Pacote 100' }).locator('.plan-price').textContent(), 'R$ 49,90');
  // The landing switch starts from the stored setting and saves both ways.
  await page.click('.tab-btn[data-tab="landing"]');
  assert.equal(await page.isChecked('#landing-switch'), false);
  await page.locator('.switch .slider').click();
  await page.waitForFunction(() => (Store.get('configuracoes').landing_page_ativa || {}).valor === 'true');
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'desktop');
  await page.click('.sb-item[data-target="screen-comercial"]');
  await page.click('.tab-btn[data-tab="landing"]');
  assert.equal(await page.isChecked('#landing-switch'), true);
  await page.locator('.switch .slider').click();
  await page.waitForFunction(() => (Store.get('configuracoes').landing_page_ativa || {}).valor === 'false');

  // Afiliados: without resellers a representative cannot be made.
  await page.click('.sb-item[data-target="screen-afiliados"]');
  await page.click('.tab-btn[data-tab="representantes"]');
  await page.click('text=+ Novo Representante');
  await page.locator('.modal-msg', { hasText: 'Cadastre uma revenda antes de criar um representante.' }).waitFor();
  await page.locator('.modal .modal-ok').last().click();
  // A reseller, then a client whose name is markup.
  await page.click('.tab-btn[data-tab="revendas"]');
  await page.click('text=+ Nova Revenda');
  await fillDialog(page, { nome: 'Revenda Norte', usuario: 'rev.norte', senha: 'segredo1', duracao_dias: '30', creditos_iniciais: '50', limite_credito: '0' });
  await page.locator('.modal .modal-ok').last().click();
  await page.locator('.reseller-card', { hasText: 'Revenda Norte' }).waitFor();
  const rev = JSON.parse(sent(page, 'POST', '/api/admin/revendas')[0].body);
  assert.deepEqual(rev, { nome: 'Revenda Norte', usuario: 'rev.norte', senha: 'segredo1', duracao_dias: 30, creditos_iniciais: 50, limite_credito: 0 });
  // Adding and removing credits together sends nothing; removing 5 books -5.
  await page.locator('.reseller-card', { hasText: 'Revenda Norte' }).locator('text=Editar').click();
  await fillDialog(page, { add: '3', rem: '5' });
  const n = page.__requests.length;
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'Informe apenas adicionar ou remover créditos');
  assert.equal(page.__requests.length, n);
  await fillDialog(page, { add: '0', rem: '5' });
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'revenda atualizada');
  assert.deepEqual(JSON.parse(sent(page, 'PUT', '/api/admin/revendas/')[0].body), { nome: 'Revenda Norte', ativo: true, creditos_adicionar: -5 });
  await page.locator('.reseller-card', { hasText: '45' }).waitFor();
  await shot(page, 'desktop-revendas');

  // 120 clients: pages of 50, 50 and 20; a search goes back to page 1.
  await page.click('.tab-btn[data-tab="clientes"]');
  await page.locator('.pager-total', { hasText: '120 clientes' }).waitFor();
  assert.equal(await page.locator('.data-table tbody tr').count(), 50);
  assert.deepEqual(await page.locator('.pager .btn-page').allTextContents(), ['‹', '1', '2', '3', '›']);
  await page.click('.pager .btn-page:text-is("3")');
  assert.equal(await page.locator('.data-table tbody tr').count(), 20);
  await page.fill('.search-box', 'pg_1');
  await page.locator('.pager-total', { hasText: /^20 clientes$/ }).waitFor();
  assert.equal(await page.locator('.pager .btn-page.active').textContent(), '1');
  await page.fill('.search-box', '');
  await page.locator('.pager-total', { hasText: '120 clientes' }).waitFor();
  await page.click('text=+ Novo Cliente');
  await fillDialog(page, { nome: XSS, usuario: 'cli_xss', senha: 'abc', plano_id: 'Plano Ouro · 30d · 2 conn' });
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'A senha precisa ter no mínimo 6 caracteres');
  await fillDialog(page, { senha: 'abcdef' });
  await page.locator('.modal .modal-ok').last().click();
  await page.locator('.data-table td', { hasText: 'cli_xss' }).waitFor();
  assert.equal(await page.locator('.data-table strong', { hasText: XSS }).count(), 1);
  assert.equal(await page.locator('.data-table img').count(), 0);
  // Server refusals show the server's text and keep the dialog open.
  await page.click('text=+ Novo Cliente');
  await fillDialog(page, { nome: 'Outro', usuario: 'cli_xss', senha: 'abcdef' });
  await page.locator('.modal .modal-ok').last().click();
  await page.locator('.toast-danger').first().waitFor();
  assert.equal(await page.locator('.modal').count(), 1);
  assert.equal(await page.locator('.modal .modal-ok').textContent(), 'Criar');
  await page.keyboard.press('Escape');
  await shot(page, 'desktop-clientes');

  // Representantes, Financeiro (501 routes: empty states), Máquinas, Sistema.
  await page.click('.sb-item[data-target="screen-afiliados"]');
  await page.click('.tab-btn[data-tab="representantes"]');
  await page.locator('#screen-afiliados .tab-panel[data-tab="representantes"] .empty-state').waitFor();
  await page.click('.sb-item[data-target="screen-financeiro"]');
  await page.locator('#screen-financeiro .empty-state').first().waitFor();
  await shot(page, 'desktop-financeiro');
  await page.click('.sb-item[data-target="screen-maquinas"]');
  assert.ok(await page.locator('#screen-maquinas').isVisible());
  await page.click('.sb-item[data-target="screen-sistema"]');
  await page.locator('input[name="bind_addr"]').waitFor();
  await page.locator('.checkuser .btn').waitFor();
  // A CheckUser port out of range is refused on the page.
  await page.fill('.checkuser input[name="porta"]', '70000');
  const m = page.__requests.length;
  await page.click('.checkuser .btn');
  await toast(page, 'Porta entre 1 e 65535');
  assert.equal(page.__requests.length, m);
  await shot(page, 'desktop-sistema');

  // Theme choice survives a reload.
  await page.click('.sb-item[data-target="screen-comercial"]');
  await page.click('.theme-swatch[data-theme="kalimor"]');
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'desktop');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'kalimor');
  await page.click('.sb-item[data-target="screen-afiliados"]');
  await page.locator('.data-table td', { hasText: 'cli_xss' }).waitFor();
  await shot(page, 'desktop-clientes-kalimor');
  await clean(page);
  await ctx.close();
});

test('phone: pinned shell, bottom navigation, sheets and actions', async (browser) => {
  const { ctx, page } = await newPage(browser, PHONE);
  await login(page);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'mobile');
  assert.ok(await page.locator('.bottom-nav').isVisible());
  assert.ok(!(await page.locator('.sidebar').isVisible()));
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).position), 'fixed');
  await shot(page, 'phone-inicio');

  await page.click('.bn-item[data-target="m-sessoes"]');
  await page.locator('#m-sessoes .empty-state').first().waitFor();
  await shot(page, 'phone-sessoes');
  await page.click('.bn-item[data-target="m-clientes"]');
  await page.locator('#m-clientes .m-item', { hasText: 'cli_xss' }).waitFor();
  assert.equal(await page.locator('#m-clientes img').count(), 0);
  await shot(page, 'phone-usuarios');

  // New reseller sheet: panel days and the initial balance.
  await page.click('.bn-item[data-target="m-revendas"]');
  await page.click('#m-revendas .m-page-head .btn');
  await fillDialog(page, { nome: 'Revenda Sul', usuario: 'rev-sul', senha: 'segredo2' });
  await page.locator('.modal .modal-ok').last().click();
  await page.locator('#m-revendas .m-item', { hasText: 'Revenda Sul' }).waitFor();
  assert.deepEqual(JSON.parse(sent(page, 'POST', '/api/admin/revendas')[0].body),
    { nome: 'Revenda Sul', usuario: 'rev-sul', senha: 'segredo2', duracao_dias: 30, creditos_iniciais: 10 });
  await shot(page, 'phone-revenda');

  // Gerar Teste: the password is shown once and logs in.
  await page.click('.bn-item[data-target="m-home"]');
  await page.click('.m-quick:has-text("Gerar Teste")');
  await page.locator('.modal .modal-ok').last().click();
  const senha = await page.locator('.test-senha').textContent();
  const loginTeste = JSON.parse(sent(page, 'POST', '/api/admin/clientes')[0].body);
  assert.match(loginTeste.usuario, /^teste_[0-9a-z]+$/);
  assert.equal(loginTeste.dias, 1);
  assert.equal(loginTeste.limite_conexoes, 1);
  assert.equal(loginTeste.senha, senha);
  // Logged in from a client of its own (the page keeps the admin's cookie).
  const other = await request.newContext({ extraHTTPHeaders: { 'X-Real-IP': '10.9.1.' + (addressSeq++) } });
  const r = await other.post(BASE + '/login', { data: { usuario: loginTeste.usuario, senha } });
  assert.equal(r.status(), 200);
  await other.dispose();
  console.log('TEST_LOGIN ' + loginTeste.usuario);
  await shot(page, 'phone-teste');
  await page.locator('.modal .modal-ok').last().click();

  // Mais, a sheet, and the settings sheet saved unchanged (no VPN write).
  await page.click('.bn-item[data-target="m-mais"]');
  await page.locator('.menu-item', { hasText: 'Planos VPN' }).click();
  await page.locator('.modal .list-row', { hasText: 'Plano Ouro' }).waitFor();
  await shot(page, 'phone-planos');
  await page.keyboard.press('Escape');
  await shot(page, 'phone-mais');
  // The theme sheet stores and applies the choice.
  await page.locator('.menu-item', { hasText: 'Tema do Painel' }).click();
  await page.locator('.theme-option', { hasText: 'Dark' }).click();
  await page.locator('.modal .modal-ok').last().click();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'bexa');
  assert.equal(await page.evaluate(() => localStorage.getItem('vpn-theme')), 'bexa');
  await page.click('.bn-item[data-target="m-home"]');
  await shot(page, 'phone-inicio-bexa');
  await page.click('.bn-item[data-target="m-revendas"]');
  await shot(page, 'phone-revenda-bexa');
  await page.click('#m-gear');
  await page.locator('.modal input[name="bind_addr"]').waitFor();
  await shot(page, 'phone-configuracoes');
  // A new password under the server's 8 characters sends nothing at all.
  const k = page.__requests.length;
  await fillDialog(page, { senha_atual: PASSWORD, nova_senha: 'curta12', confirmar: 'curta12', sistema_nome: 'Outro Nome' });
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'A nova senha precisa ter no mínimo 8 caracteres');
  assert.equal(page.__requests.length, k);
  await fillDialog(page, { senha_atual: '', nova_senha: '', confirmar: '', sistema_nome: 'Tunnel Desk' });
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'Configurações salvas');
  assert.deepEqual(sent(page, 'PUT', '/api/admin/vpn/config'), []);
  assert.deepEqual(sent(page, 'PUT', '/api/admin/configuracoes'), []);
  assert.equal(fs.readFileSync(CONFIG, 'utf8'), configAtStart);
  assert.ok(!CALLS_LOG || !fs.existsSync(CALLS_LOG), 'nothing restarted');
  // A wrong current password saves nothing: the settings and the password
  // travel in one request, refused whole, and the sheet stays open.
  const nomeSalvo = () => page.evaluate(async () => {
    const r = await fetch('/api/admin/configuracoes?grupo=sistema_nome', { credentials: 'same-origin' });
    const j = await r.json();
    return j.sistema_nome ? j.sistema_nome.valor : null;
  });
  const nomeAntes = await nomeSalvo();
  await page.click('#m-gear');
  await page.locator('.modal input[name="bind_addr"]').waitFor();
  await fillDialog(page, { senha_atual: 'errada-123', nova_senha: 'nova-senha-9', confirmar: 'nova-senha-9', sistema_nome: 'Outro Nome' });
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'senha atual incorreta');
  const puts = sent(page, 'PUT', '/api/admin/configuracoes');
  assert.equal(puts.length, 1);
  assert.deepEqual(JSON.parse(puts[0].body), { sistema_nome: 'Outro Nome', senha_atual: 'errada-123', nova_senha: 'nova-senha-9' });
  assert.deepEqual(sent(page, 'PUT', '/api/admin/perfil/senha'), []);
  assert.deepEqual(sent(page, 'PUT', '/api/admin/vpn/config'), []);
  assert.equal(page.url(), BASE + '/admin');
  assert.equal(await page.locator('.modal').count(), 1);
  assert.equal(await nomeSalvo(), nomeAntes);
  await page.keyboard.press('Escape');
  await clean(page);
  await ctx.close();
});

test('layout line: 768 is the phone, 769 the desktop, crossing reloads', async (browser) => {
  const { ctx, page } = await newPage(browser, { width: 768, height: 900 }, { plain: true });
  // A dashboard answering 500 leaves the defaults on screen.
  await page.route('**/api/admin/dashboard', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'x' }));
  await login(page);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'mobile');
  assert.equal(await page.textContent('.bn-item[data-target="m-clientes"] .bn-badge'), '0');
  assert.equal(await page.evaluate(() => Store.get('stats').totalUsuarios), 0);
  await page.unroute('**/api/admin/dashboard');
  // The page and every file it links are served from the program.
  const pageResp = await page.request.get(BASE + '/admin');
  assert.equal(pageResp.headers()['content-type'], 'text/html; charset=utf-8');
  const links = await page.evaluate(() => Array.from(document.querySelectorAll('link[href^="/"], script[src]'))
    .map((e) => e.getAttribute('href') || e.getAttribute('src')));
  assert.equal(links.length, 18);
  for (const l of links) assert.equal((await page.request.get(BASE + l)).status(), 200, l);
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'mobile');
  await page.setViewportSize({ width: 769, height: 900 });
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'desktop');
  assert.ok(await page.locator('.sidebar').isVisible());
  // A web session ended on the server (its row gone, here by a logout from
  // another client with the same cookie) sends the page to /login at the next poll.
  const cookies = await ctx.cookies();
  const other = await request.newContext({ extraHTTPHeaders: { 'X-Real-IP': '10.9.1.' + (addressSeq++),
    Cookie: cookies.map((c) => c.name + '=' + c.value).join('; ') } });
  assert.equal((await other.post(BASE + '/logout')).status(), 200);
  await other.dispose();
  await page.waitForURL(BASE + '/login', { timeout: 60000 });
  await clean(page);
  await ctx.close();
});

// Live sessions as the server lists them: three sessions of one login, the
// first with its UDP-gateway row ("_udp", not a session of its own).
function fakeSessions() {
  const now = Date.now();
  const row = (id, proto, ago) => ({ id, usuario: 'ana', usuario_id: 'u1', ip: '203.0.113.7', protocolo: proto, plano: 'Ouro',
    tempo: '', iniciada_em: new Date(now - ago * 1000).toISOString(), duracao_seg: ago, dl: '1.2 MB', ul: '300 KB',
    dl_bytes: 1200000, ul_bytes: 300000, status: 'ativo' });
  return [row('s1', 'SSH', 3700), row('s1_udp', 'UDP', 3700), row('s2', 'SSH', 65), row('s3', 'SSH', 5)];
}

async function withFakeSessions(page) {
  const state = { ended: false, deleted: [] };
  await page.route('**/api/admin/sessoes**', (route) => {
    const req = route.request();
    if (req.method() === 'DELETE') {
      state.deleted.push(new URL(req.url()).pathname.split('/').pop());
      return route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":"sessão encerrada"}' });
    }
    const list = state.ended ? [] : fakeSessions();
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ sessoes: list, total: list.length }) });
  });
  return state;
}

for (const [label, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
  test(label + ': live sessions count sessions and a group ends by session id', async (browser) => {
    const { ctx, page } = await newPage(browser, viewport);
    const state = await withFakeSessions(page);
    await login(page);
    await page.waitForFunction((v) => document.documentElement.dataset.ready === v, label === 'phone' ? 'mobile' : 'desktop');
    const badge = label === 'phone' ? '.bn-item[data-target="m-sessoes"] .bn-badge' : '.sb-item[data-target="screen-principal"] .sb-badge';
    await page.waitForFunction((sel) => document.querySelector(sel).textContent === '3', badge);
    if (label === 'phone') {
      await page.click('.bn-item[data-target="m-sessoes"]');
      await shot(page, 'phone-sessoes-grupo');
      await page.click('#m-sessoes .m-session');
      await shot(page, 'phone-sessoes-sheet');
      await page.locator('.modal .modal-ok', { hasText: 'Encerrar todas (3)' }).click();
    } else {
      await shot(page, 'desktop-principal-sessoes');
      await page.click('#screen-principal .tab-btn[data-tab="sessoes"]');
      await page.click('.session-card');
      await shot(page, 'desktop-sessoes');
      await page.click('text=Encerrar todas (3)');
    }
    await page.locator('.modal-msg', { hasText: 'Encerrar as 3 conexões de ana?' }).waitFor();
    state.ended = true;
    await page.locator('.modal .modal-ok').last().click();
    await toast(page, 'Conexões encerradas');
    assert.deepEqual(state.deleted.sort(), ['s1', 's2', 's3']);
    await page.waitForFunction((sel) => document.querySelector(sel).textContent === '0', badge);
    assert.equal(await page.locator('.toast-danger').count(), 0);
    await clean(page);
    await ctx.close();
  });
}

// Orders to act on: two top-up orders of a reseller (approve one, cancel the
// other) and one store plan order paid by the static PIX code, all made
// through the routes (the admin's session for its own, the reseller's for
// its order, none for the store's checkout).
let orderSeq = 0;
async function seedOrders(page) {
  const n = ++orderSeq;
  const api = async (method, p, body, ctx) => {
    const r = await (ctx || page.request).fetch(BASE + p, { method, data: body });
    assert.ok(r.ok(), method + ' ' + p + ' -> ' + r.status() + ' ' + (await r.text()));
    return r.json();
  };
  const pacote = await api('POST', '/api/admin/pacotes', { nome: 'Recarga UI ' + n, creditos: 40 + n, preco_brl: 20, ativo: true });
  const login = 'rev_ordens' + n;
  await api('POST', '/api/admin/revendas', { nome: 'Revenda Ordens ' + n, usuario: login, senha: 'segredo-rev1', duracao_dias: 30 });
  const rev = await request.newContext({ extraHTTPHeaders: { 'X-Real-IP': '10.9.1.' + (addressSeq++) } });
  await api('POST', '/login', { usuario: login, senha: 'segredo-rev1' }, rev);
  const aprovar = await api('POST', '/api/revenda/pedidos', { pacote_id: pacote.id }, rev);
  const cancelar = await api('POST', '/api/revenda/pedidos', { pacote_id: pacote.id }, rev);
  await rev.dispose();
  const plano = await api('POST', '/api/admin/planos', { nome: 'Plano Loja ' + n, maximo_dias: 30, maximo_conexoes: 1 });
  await api('POST', '/api/admin/planos/' + plano.id + '/preco', { preco: 9.9 });
  await api('PUT', '/api/admin/configuracoes', { pix_gateway: 'proprio', pix_chave: 'loja@pix.example',
    pix_nome_recebedor: 'Loja Lumo', pix_cidade: 'Sao Paulo' });
  const loja = await request.newContext({ extraHTTPHeaders: { 'X-Real-IP': '10.9.1.' + (addressSeq++) } });
  const usuario = 'loja_ui_' + n;
  const venda = await api('POST', '/api/public/comprar-plano', { plano_id: plano.id, nome: 'Maria Souza',
    usuario, senha: 'segredo123', email: usuario + '@x.com' }, loja);
  // A visitor's credit-package order, paid by the static code too.
  const pacoteVenda = await api('POST', '/api/public/comprar-pacote', { pacote_id: pacote.id, email: 'pacote' + n + '@x.com' }, loja);
  await loja.dispose();
  return { aprovar: aprovar.id || aprovar.pedido_id, cancelar: cancelar.id || cancelar.pedido_id, venda: venda.id, usuario, creditos: 40 + n,
    pacote: pacoteVenda.id };
}
async function statusOf(page, path, id) {
  const list = await (await page.request.get(BASE + path)).json();
  const o = (Array.isArray(list) ? list : list.pedidos || []).find((x) => x.id === id);
  return o ? o.status : undefined;
}
// Approve, cancel and confirm through the controls the page shows; `open`
// brings up the screen that lists them, `scope` is the selector they live in.
async function actOnOrders(page, o, scope, label) {
  const row = (cls, id) => page.locator(scope + ' .' + cls + '[data-id="' + id + '"]');
  await row('recarga-row', o.aprovar).waitFor();
  await row('recarga-row', o.aprovar).locator('.recarga-aprovar').click();
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'pedido aprovado');
  assert.equal(await statusOf(page, '/api/admin/pedidos', o.aprovar), 'pago');
  await row('recarga-row', o.cancelar).locator('.recarga-cancelar').click();
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'pedido cancelado');
  assert.equal(await statusOf(page, '/api/admin/pedidos', o.cancelar), 'cancelado');
  await row('loja-row', o.venda).waitFor();
  await shot(page, label + '-pedidos');
  await row('loja-row', o.venda).locator('.loja-confirmar').click();
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'Pagamento confirmado: conta ');
  await row('loja-row', o.venda).waitFor({ state: 'detached' });
  assert.equal(await statusOf(page, '/api/admin/pedidos-planos', o.venda), 'pago');
  assert.deepEqual(sent(page, 'POST', '/api/financeiro/webhook/proprio').map((r) => JSON.parse(r.body)), [{ pedido_id: o.venda }]);
  assert.equal(sent(page, 'PUT', '/api/admin/pedidos/' + o.aprovar + '/aprovar').length, 1);
  assert.equal(sent(page, 'PUT', '/api/admin/pedidos/' + o.cancelar + '/cancelar').length, 1);
  // The store's package order waits in the same list.
  await row('loja-row', o.pacote).waitFor();
}
// Confirms the store's package order through the row `rowSel` shows for it:
// the same manual confirmation as a plan order's; the buyer's page then reads
// it paid (the credits are checked in the database by the C++ side).
async function confirmPackageOrder(page, o, rowSel) {
  const row = page.locator(rowSel + '[data-id="' + o.pacote + '"]');
  await row.locator('.loja-confirmar').click();
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/financeiro/webhook/proprio') && r.request().method() === 'POST'),
    page.locator('.modal .modal-ok').last().click()]);
  assert.equal(answer.status(), 200, await answer.text());
  assert.deepEqual(JSON.parse(answer.request().postData()), { pedido_id: o.pacote });
  await row.locator('.loja-confirmar').waitFor({ state: 'detached' });
  assert.equal(await statusOf(page, '/api/admin/pedidos-publicos', o.pacote), 'pago');
  const buyer = await request.newContext({ extraHTTPHeaders: { 'X-Real-IP': '10.9.1.' + (addressSeq++) } });
  const st = await buyer.get(BASE + '/api/public/pedidos/' + o.pacote + '/status');
  assert.equal(st.status(), 200, await st.text());
  assert.equal((await st.json()).status, 'pago');
  await buyer.dispose();
  console.log('PACKAGE_ORDER ' + o.pacote);
}

test('desktop: Financeiro approves and cancels top-ups, confirms a store payment', async (browser) => {
  const { ctx, page } = await newPage(browser, DESKTOP);
  await login(page);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'desktop');
  const o = await seedOrders(page);
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'desktop');
  await page.click('.sb-item[data-target="screen-financeiro"]');
  await page.click('.tab-btn[data-tab="creditos"]');
  await actOnOrders(page, o, '#screen-financeiro', 'desktop');
  console.log('STORE_LOGIN ' + o.usuario);
  // The package order is confirmed where the store's orders are listed,
  // under Comercial › Landing Page.
  await page.click('.sb-item[data-target="screen-comercial"]');
  await page.click('.tab-btn[data-tab="landing"]');
  await confirmPackageOrder(page, o, '#comercial-body .pedido-publico-row');
  assert.equal(await page.locator('#comercial-body .pedido-publico-row[data-id="' + o.pacote + '"]').locator('.chip').textContent(), 'Pago');
  await clean(page);
  await ctx.close();
});

test('phone: Financeiro approves and cancels top-ups, confirms a store payment', async (browser) => {
  const { ctx, page } = await newPage(browser, PHONE);
  await login(page);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'mobile');
  const o = await seedOrders(page);
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'mobile');
  await page.evaluate(() => document.querySelector('[data-target="m-financeiro"]') && document.querySelector('[data-target="m-financeiro"]').click());
  await page.locator('#m-financeiro .recarga-row').first().waitFor();
  await actOnOrders(page, o, '#m-financeiro', 'phone');
  console.log('STORE_LOGIN ' + o.usuario);
  await confirmPackageOrder(page, o, '#m-financeiro .loja-row');
  await clean(page);
  await ctx.close();
});

test('sistema: VPN save, mode pill, password change', async (browser) => {
  const { ctx, page } = await newPage(browser, DESKTOP);
  await login(page);
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'desktop');
  await page.click('.sb-item[data-target="screen-sistema"]');
  await page.locator('input[name="udpgw_dns"]').waitFor();
  // A failed mode save puts the previous pill back.
  await page.route('**/api/admin/udpgw/mode', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"erro":"falhou"}' }));
  await page.click('.mode-pills .pill[data-mode="kernel"]');
  await toast(page, 'falhou');
  assert.equal(await page.textContent('.mode-pills .pill.active'), 'Automático');
  await page.unroute('**/api/admin/udpgw/mode');
  // A CheckUser start on a busy port shows the server's refusal.
  const busy = require('node:net').createServer();
  await new Promise((resolve) => busy.listen(0, '0.0.0.0', resolve));
  await page.fill('.checkuser input[name="porta"]', String(busy.address().port));
  await page.click('.checkuser .btn');
  // The refusal's toast (the earlier "falhou" may still be up, or gone).
  const refusalToast = page.locator('.toast-danger').filter({ hasNotText: 'falhou' }).first();
  await refusalToast.waitFor();
  const refusal = await refusalToast.textContent();
  assert.ok(refusal && !/^Erro HTTP/.test(refusal), refusal);
  assert.equal(await page.textContent('.checkuser .chip'), 'Parado');
  busy.close();
  // A wrong current password is shown in the dialog, which stays open.
  await page.click('.tab-btn[data-tab="config"]');
  await page.click('text=Alterar senha');
  await fillDialog(page, { senha_atual: 'errada-123', nova_senha: 'nova-senha-9', confirmar: 'nova-senha-9' });
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'senha atual incorreta');
  assert.equal(page.url(), BASE + '/admin');
  assert.equal(await page.locator('.modal').count(), 1);
  await shot(page, 'desktop-senha');
  await page.keyboard.press('Escape');
  // Saving the VPN settings writes config.json.
  await page.click('.tab-btn[data-tab="vpn"]');
  await page.fill('input[name="udpgw_dns"]', '9.9.9.9');
  await page.click('text=Salvar e reiniciar VPN');
  await page.locator('.modal .modal-ok').last().click();
  await toast(page, 'Configuração VPN salva');
  assert.equal(JSON.parse(fs.readFileSync(CONFIG, 'utf8')).udpgw_dns, '9.9.9.9');
  // The page reloads 5 s after the save.
  await page.waitForEvent('framenavigated', { timeout: 60000 });
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'desktop');
  await page.click('.sb-item[data-target="screen-sistema"]');
  await page.click('.tab-btn[data-tab="config"]');
  await page.click('text=Alterar senha');
  // The right one ends every session: /login, and the old cookie is refused.
  const cookies = await ctx.cookies();
  await fillDialog(page, { senha_atual: PASSWORD, nova_senha: 'nova-senha-9', confirmar: 'nova-senha-9' });
  await page.locator('.modal .modal-ok').last().click();
  await page.waitForURL(BASE + '/login', { timeout: 60000 });
  const other = await request.newContext({ extraHTTPHeaders: { 'X-Real-IP': '10.9.1.' + (addressSeq++),
    Cookie: cookies.map((c) => c.name + '=' + c.value).join('; ') } });
  assert.equal((await other.get(BASE + '/api/admin/dashboard')).status(), 401);
  await other.dispose();
  await clean(page);
  await ctx.close();
});

// The money fields read amounts typed the Brazilian way: each field shows
// the amount it understood before anything is sent, the request carries
// those cents as reais (a JSON number), and what cannot be read is refused
// on the page with a message about the amount. Names carry the layout; the
// C++ side reads the stored prices.
const MONEY = [['45,00', 4500, 'R$ 45,00'], ['1.500', 150000, 'R$ 1.500,00'], ['1.250,00', 125000, 'R$ 1.250,00'],
  ['R$ 21,90', 2190, 'R$ 21,90']];
async function moneyFields(page, layout, open) {
  const forms = [
    { kind: 'pacote', name: 'Pacote R$ ', values: (typed) => ({ creditos: '10', preco_brl: typed }), field: 'preco_brl',
      answer: (r) => r.url().endsWith('/api/admin/pacotes') && r.request().method() === 'POST',
      sentReais: (r) => JSON.parse(r.request().postData()).preco_brl },
    { kind: 'plano', name: 'Plano R$ ', values: (typed) => ({ maximo_dias: '30', maximo_conexoes: '1', preco: typed }), field: 'preco',
      answer: (r) => /\/api\/admin\/planos\/[^/]+\/preco$/.test(r.url()) && r.request().method() === 'POST',
      sentReais: (r) => JSON.parse(r.request().postData()).preco }];
  for (const f of forms) {
    for (const [i, [typed, cents, shown]] of MONEY.entries()) {
      await open(f.kind);
      const dlg = await fillDialog(page, Object.assign({ nome: f.name + layout + ' ' + i }, f.values(typed)));
      const input = dlg.locator('[name="' + f.field + '"]');
      assert.equal(await input.getAttribute('type'), 'text');
      assert.equal(await input.getAttribute('inputmode'), 'decimal');
      assert.equal(await dlg.locator('.money-hint').textContent(), shown, typed);
      const [answer] = await Promise.all([page.waitForResponse(f.answer), dlg.locator('.modal-ok').click()]);
      assert.ok(answer.ok(), typed + ': ' + answer.status() + ' ' + (await answer.text()));
      assert.equal(Math.round(f.sentReais(answer) * 100), cents, typed);
      await dlg.waitFor({ state: 'detached' });
    }
    // Unreadable: refused before any request, with the amount named.
    await open(f.kind);
    const dlg = await fillDialog(page, Object.assign({ nome: f.name + layout + ' ilegível' }, f.values('12,345')));
    assert.equal(await dlg.locator('.money-hint').textContent(), 'valor não reconhecido');
    const before = page.__requests.length;
    await dlg.locator('.modal-ok').click();
    await toast(page, 'Preço inválido: "12,345" não é um valor em reais');
    assert.equal(page.__requests.length, before);
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'detached' });
  }
}

// A logged-in page of the layout the viewport gives, ready to use.
async function loggedIn(browser, viewport) {
  const { ctx, page } = await newPage(browser, viewport);
  await login(page);
  await page.waitForFunction((phone) => document.documentElement.dataset.ready === (phone ? 'mobile' : 'desktop'), viewport.width <= 768);
  return { ctx, page };
}

test('desktop: money fields read pt-BR amounts', async (browser) => {
  const { ctx, page } = await loggedIn(browser, DESKTOP);
  await page.click('.sb-item[data-target="screen-comercial"]');
  await moneyFields(page, 'desktop', async (kind) => {
    await page.click('.tab-btn[data-tab="' + (kind === 'pacote' ? 'pacotes' : 'planos') + '"]');
    await page.click('#comercial-body .toolbar .btn-primary');
  });
  await page.click('.tab-btn[data-tab="pacotes"]');
  await page.locator('.plan-card', { hasText: 'Pacote R$ desktop 1' }).waitFor();
  assert.equal(await page.locator('.plan-card', { hasText: 'Pacote R$ desktop 1' }).locator('.plan-price').textContent(), 'R$ 1.500,00');
  await clean(page);
  await ctx.close();
});

test('phone: money fields read pt-BR amounts', async (browser) => {
  const { ctx, page } = await loggedIn(browser, PHONE);
  await page.click('.bn-item[data-target="m-mais"]');
  await moneyFields(page, 'phone', async (kind) => {
    await page.locator('.menu-item', { hasText: kind === 'pacote' ? 'Pacotes' : 'Planos VPN' }).click();
    await page.locator('.modal .btn-primary', { hasText: kind === 'pacote' ? '+ Novo pacote' : '+ Novo plano' }).click();
  });
  await clean(page);
  await ctx.close();
});

// The gateway settings: the system's rate typed the Brazilian way is read by
// the kit's parser (never "2,5" as 25) and stored as the decimal it means;
// what the PIX code cannot carry of the receiver's name and city (the
// answer's "avisos") is shown after the save.
const AVISO_NOME = 'pix_nome_recebedor cortado para 25 caracteres no código PIX: Comercio de Servicos Lumo';
const AVISO_CIDADE = 'pix_cidade cortado para 15 caracteres no código PIX: Sao Jose dos Ca';
async function storedSetting(page, key) {
  return page.evaluate(async (k) => {
    const r = await fetch('/api/admin/configuracoes?grupo=' + k, { credentials: 'same-origin' });
    const j = await r.json();
    return j[k] ? j[k].valor : null;
  }, key);
}
async function saveSettings(page, click) {
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/admin/configuracoes') && r.request().method() === 'PUT'), click()]);
  assert.equal(answer.status(), 200, await answer.text());
  return JSON.parse(answer.request().postData());
}

test('desktop: gateway settings read the rate like money and show what the PIX code cuts', async (browser) => {
  const { ctx, page } = await loggedIn(browser, DESKTOP);
  await page.click('.sb-item[data-target="screen-financeiro"]');
  await page.click('.tab-btn[data-tab="gateway"]');
  const form = page.locator('#screen-financeiro .gateway-form');
  const rate = form.locator('[name="pix_taxa_sistema"]');
  assert.equal(await rate.getAttribute('type'), 'text');
  assert.equal(await rate.getAttribute('inputmode'), 'decimal');
  await form.locator('.gw-tab[data-gw="proprio"]').click();
  await form.locator('[name="pix_chave"]').fill('loja@pix.example');
  await form.locator('[name="pix_nome_recebedor"]').fill('Comércio de Serviços Lumo ME');
  await form.locator('[name="pix_cidade"]').fill('São José dos Campos');
  // Unreadable: refused on the page, nothing sent.
  await rate.fill('2,555');
  assert.equal(await form.locator('.money-hint').textContent(), 'valor não reconhecido');
  const before = page.__requests.length;
  await form.locator('button', { hasText: 'Salvar Gateway' }).click();
  await toast(page, 'Taxa do sistema: "2,555" não é um percentual');
  assert.equal(page.__requests.length, before);
  await rate.fill('2,5');
  assert.equal(await form.locator('.money-hint').textContent(), '2,50%');
  const body = await saveSettings(page, () => form.locator('button', { hasText: 'Salvar Gateway' }).click());
  assert.equal(body.pix_taxa_sistema, '2.5');
  const avisos = form.locator('.gateway-avisos li');
  await avisos.first().waitFor();
  assert.deepEqual(await avisos.allTextContents(), [AVISO_NOME, AVISO_CIDADE]);
  assert.equal(String(await storedSetting(page, 'pix_taxa_sistema')), '2.5');
  await shot(page, 'desktop-gateway-avisos', form.locator('.gateway-avisos'));
  await clean(page);
  await ctx.close();
});

test('phone: gateway settings read the rate like money and show what the PIX code cuts', async (browser) => {
  const { ctx, page } = await loggedIn(browser, PHONE);
  await page.click('#m-gear');
  const sheet = page.locator('.modal').last();
  await sheet.locator('input[name="bind_addr"]').waitFor();
  // The rate saved on the desktop, shown the Brazilian way.
  assert.equal(await sheet.locator('[name="pix_taxa_sistema"]').inputValue(), '2,50');
  await fillDialog(page, { pix_taxa_sistema: '1,75', pix_nome_recebedor: 'Comércio de Serviços Lumo Celular' });
  assert.equal(await sheet.locator('.money-hint').textContent(), '1,75%');
  const body = await saveSettings(page, () => sheet.locator('.modal-ok').click());
  assert.equal(body.pix_taxa_sistema, '1.75');
  const shown = page.locator('.modal .gateway-avisos');
  await shown.waitFor();
  assert.deepEqual(await shown.locator('li').allTextContents(), [AVISO_NOME, AVISO_CIDADE]);
  assert.equal(String(await storedSetting(page, 'pix_taxa_sistema')), '1.75');
  await shot(page, 'phone-gateway-avisos');
  await page.locator('.modal .modal-ok').last().click();
  await clean(page);
  await ctx.close();
});

// ---- runner --------------------------------------------------------------

(async () => {
  const selected = selectCases(cases);
  if (SHOT_DIR) {
    fs.rmSync(SHOT_DIR, { recursive: true, force: true });
    fs.mkdirSync(SHOT_DIR, { recursive: true });
  }
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  let passed = 0;
  let failed = 0;
  for (const c of selected) {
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
