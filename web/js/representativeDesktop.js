// Representative page: the desktop module.
'use strict';

const DesktopRep = (function () {
  const U = Utils;
  const fill = U.fill;
  let sessions = [];
  const started = {};
  let selected = null;
  let sessFilter = '';
  let clients = null;
  let cliFilter = '';
  let cliSearch = '';
  let cliPage = 1;
  const PAGE = 50;

  function cred() { return U.credit(Store.get('creditos') || Store.get('stats')); }
  function stats() { return Store.get('stats') || {}; }
  function startOf(s) {
    if (s.iniciada_em) { const t = Date.parse(s.iniciada_em); if (!isNaN(t)) return t; }
    if (!started[s.id]) started[s.id] = Date.now() - U.num(s.duracao_seg) * 1000;
    return started[s.id];
  }
  function timer(s) { return h('span.timer.mono', { dataset: { start: String(startOf(s)) } }, U.formatDuration((Date.now() - startOf(s)) / 1000)); }
  function tick() {
    document.querySelectorAll('.desktop-shell .timer[data-start]').forEach(function (el) { el.textContent = U.formatDuration((Date.now() - Number(el.dataset.start)) / 1000); });
  }
  async function loadSessions() {
    try { sessions = U.asList(await API.listarSessoes(), ['sessoes']); } catch (e) { if (!sessions.length) sessions = Store.get('sessoes') || []; }
  }
  function go(screen) {
    document.querySelectorAll('.desktop-shell .nav-item').forEach(function (b) {
      const on = b.dataset.screen === screen;
      b.classList.toggle('active', on);
      if (on) { document.getElementById('topTitle').textContent = b.dataset.title; document.getElementById('topSubtitle').textContent = b.dataset.subtitle; }
    });
    document.querySelectorAll('.desktop-shell .screen').forEach(function (s) { s.classList.toggle('active', s.id === 'scr-' + screen); });
    if (screen === 'clientes') renderClients(true);
    if (screen === 'planos') renderPlans();
    if (screen === 'creditos') renderCredits();
  }
  function renderStats() {
    const st = stats();
    document.querySelectorAll('.desktop-shell [data-stat]').forEach(function (el) { U.setStat(el, st[el.dataset.stat]); });
    const list = clients || Store.get('clientes') || [];
    document.getElementById('sumExp').textContent = U.fmtInt(list.filter(function (c) { return c.status === 'expira2d'; }).length);
  }
  function renderCredits() {
    const c = cred();
    document.querySelectorAll('.desktop-shell [data-cred="saldo"], .desktop-shell [data-cred="saldo-big"]').forEach(function (el) { U.animateCount(el, c.saldo); });
    document.querySelectorAll('.desktop-shell [data-cred="limite"]').forEach(function (el) { el.textContent = c.limite > 0 ? 'Teto: ' + U.fmtInt(c.limite) + ' conn/op' : 'Sem teto definido'; });
    document.querySelectorAll('.desktop-shell [data-cred="limite-txt"]').forEach(function (el) { el.textContent = 'Teto por operação: ' + (c.limite > 0 ? U.fmtInt(c.limite) + ' conn/op' : 'sem limite definido'); });
    document.querySelectorAll('.desktop-shell [data-cred="pct-bar"]').forEach(function (el) { fill(el, U.bar(c.pct)); });
    document.querySelectorAll('.desktop-shell [data-cred="pct-txt"]').forEach(function (el) { el.textContent = c.pct + '% consumido'; });
    document.querySelectorAll('.desktop-shell [data-cred="pct-txt-hero"]').forEach(function (el) { el.textContent = c.pct + '% do total recebido consumido'; });
    const tx = (Store.get('transacoes') || []).slice(0, 20);
    fill(document.querySelector('.desktop-shell [data-cred="ledger"]'), tx.length ? tx.map(function (t) {
      const debit = t.tipo === 'debit';
      return h('div.ledger-row', h('span.ledger-ico.' + (t.tipo === 'credit' ? 'credit' : t.tipo === 'bonus' ? 'bonus' : 'debit'), t.tipo === 'credit' ? '↓' : t.tipo === 'bonus' ? '★' : '↑'),
        h('div.ledger-txt', h('strong', U.text(t.nome)), h('small', U.text(t.meta) || U.text(t.obs))), h('span.ledger-val.' + (debit ? 'neg' : 'pos'), (debit ? '−' : '+') + U.text(t.valor)));
    }) : U.emptyBox('Sem transações registradas'));
  }
  function renderDashboard() {
    renderStats();
    renderCredits();
    const items = Store.get('trafico24h') || [];
    const box = document.getElementById('dashChart');
    if (!items.length) fill(box, U.emptyBox('Sem dados de tráfego'));
    else {
      const max = Math.max.apply(null, items.map(function (i) { return U.num(i.valor); })) || 1;
      fill(box, items.map(function (i) { const p = U.num(i.valor) / max * 100; return h('div.bar-col', h('div.bar' + (p >= 80 ? '.high' : p >= 50 ? '.medium' : ''), { height: Math.max(3, p) + '%' }), h('small', U.text(i.hora))); }));
    }
    const first = sessions.slice(0, 5);
    fill('dashSessions', first.length ? first.map(function (s) {
      return h('tr', h('td', h('div.who', U.avatar(s.usuario), h('span', U.text(s.usuario)))), h('td.mono', U.text(s.ip)), h('td', U.protocolChip(s.protocolo)), h('td', timer(s)),
        h('td.mono', U.text(s.dl) + ' / ' + U.text(s.ul)), h('td', U.statusBadge(s.status || 'online')));
    }) : U.emptyState(6, 'Nenhuma sessão ativa'));
  }
  async function endSession(s) {
    const ok = await Modal.confirm('Encerrar sessão', 'Encerrar a sessão de ' + U.text(s.usuario) + '?', { detail: U.text(s.ip) + ' · ' + U.text(s.protocolo), variant: 'danger', ok: 'Encerrar' });
    if (!ok) return;
    try {
      await API.encerrarSessao(s.id);
      sessions = sessions.filter(function (x) { return x.id !== s.id; });
      Modal.toast('Sessão de ' + U.text(s.usuario) + ' encerrada.', 'success');
      renderSessions(); renderDashboard();
    } catch (e) { Modal.toast(e.message || 'Erro ao encerrar.', 'danger'); }
  }
  function renderSessions() {
    const list = sessions.filter(function (s) { return !sessFilter || s.protocolo === sessFilter; });
    if (!list.some(function (s) { return s.id === selected; })) selected = list.length ? list[0].id : null;
    fill('sessTable', list.length ? list.map(function (s) {
      return h('tr' + (s.id === selected ? '.selected' : ''), { onclick: function () { selected = s.id; renderSessions(); } },
        h('td', h('div.who', U.avatar(s.usuario), h('span', U.text(s.usuario)))), h('td.mono', U.text(s.ip)), h('td', U.protocolChip(s.protocolo)), h('td', U.text(s.plano) || '—'),
        h('td', timer(s)), h('td.mono', U.text(s.dl) + ' / ' + U.text(s.ul)),
        h('td', h('button.btn.sm.danger', { type: 'button', onclick: function (e) { e.stopPropagation(); endSession(s); } }, 'Encerrar')));
    }) : U.emptyState(7, 'Nenhuma sessão ativa'));
    const s = list.find(function (x) { return x.id === selected; });
    fill('sessDetail', s ? [h('div.detail-head', U.avatar(s.usuario, null, 'lg'), h('div', h('strong', U.text(s.usuario)), U.protocolChip(s.protocolo)), timer(s)),
      h('dl.kv', h('dt', 'IP'), h('dd.mono', U.text(s.ip)), h('dt', 'Porta'), h('dd', U.text(s.porta) || '—'), h('dt', 'Protocolo'), h('dd', U.text(s.protocolo)),
        h('dt', 'Servidor'), h('dd', U.text(s.servidor) || '—'), h('dt', 'Download'), h('dd', U.text(s.dl)), h('dt', 'Upload'), h('dd', U.text(s.ul))),
      h('button.btn.danger.block', { type: 'button', onclick: function () { endSession(s); } }, 'Encerrar Sessão')] : U.emptyBox('Nenhuma sessão ativa'));
  }

  // ---- clients ----
  async function loadClients() {
    try { clients = U.asList(await API.listarClientes(), ['clientes', 'data']); Store.set('clientes', clients); } catch (e) { /* keep the cached list */ }
  }
  function renderClients(fetchFresh) {
    const all = clients || Store.get('clientes') || [];
    const q = cliSearch.toLowerCase();
    const list = all.filter(function (c) {
      if (cliFilter === 'ativo' && c.status !== 'ativo') return false;
      if (cliFilter === 'inativo' && c.status !== 'inativo') return false;
      if ((cliFilter === 'expirado' || cliFilter === 'expira2d') && c.status !== 'expirado' && c.status !== 'expira2d') return false;
      return !q || String(c.nome || '').toLowerCase().indexOf(q) >= 0 || String(c.login || '').toLowerCase().indexOf(q) >= 0;
    });
    const pages = Math.max(1, Math.ceil(list.length / PAGE));
    if (cliPage > pages) cliPage = pages;
    fill('cliTable', list.length ? list.slice((cliPage - 1) * PAGE, cliPage * PAGE).map(clientRow) : U.emptyState(7, 'Nenhum cliente encontrado'));
    const pager = document.getElementById('cliPager');
    if (pages <= 1) fill(pager, h('small', list.length + ' cliente(s)'));
    else {
      const btns = [];
      for (let p = 1; p <= pages; p++) {
        if (pages <= 7 || p === 1 || p === pages || Math.abs(p - cliPage) <= 1) btns.push(h('button.btn.sm' + (p === cliPage ? '.primary' : '.ghost'), { type: 'button', onclick: (function (n) { return function () { cliPage = n; renderClients(); }; })(p) }, String(p)));
        else if (!(btns[btns.length - 1] && btns[btns.length - 1].className === 'ellipsis')) btns.push(h('span.ellipsis', '…'));
      }
      fill(pager, [h('small', 'Exibindo ' + ((cliPage - 1) * PAGE + 1) + '–' + Math.min(list.length, cliPage * PAGE) + ' de ' + list.length), h('div.pager-btns', btns)]);
    }
    if (fetchFresh === true) loadClients().then(function () { renderClients(); renderStats(); });
  }
  function act(label, cls, fn) { return h('button.btn.sm.' + cls, { type: 'button', onclick: fn }, label); }
  function clientRow(c) {
    let a;
    if (c.status === 'expira2d' || c.status === 'expirado') a = [act('Renovar', 'primary', function () { renew(c); }), act('Editar', 'ghost', function () { editClient(c); })];
    else if (c.status === 'inativo') a = [act('Ativar', 'success', function () { toggle(c, true); })];
    else a = [act('Editar', 'ghost', function () { editClient(c); }), act('Desativar', 'warn', function () { toggle(c, false); })];
    return h('tr', h('td', h('div.who', U.avatar(c.nome), h('div', h('strong', U.text(c.nome)), h('small', U.text(c.email))))),
      h('td.mono', U.text(c.login)), h('td', U.planChip(c.plano)), h('td', U.text(c.expiracao) || '—'), h('td.mono', U.text(c.conexoes)), h('td', U.statusBadge(c.status)), h('td.actions', a));
  }
  async function after() { await Promise.all([loadClients(), Store.refreshAll()]); Store.set('creditos', Store.get('stats')); renderClients(); renderStats(); renderCredits(); }
  function fail(e, restore) { if (restore) restore(); Modal.toast(e.message || 'Erro.', 'danger'); }
  function renew(c) {
    Modal.form('Renovar — ' + U.text(c.nome), [U.field('Dias', U.input('dias', { type: 'number', min: 1, max: 365, value: 30 }))], async function (f, close, btn) {
      const d = U.intOf(f.elements.dias, 0);
      if (!d) { Modal.toast('Informe os dias.', 'warn'); return; }
      const restore = U.btnLoading(btn);
      try { await API.atualizarCliente(c.id, { dias_adicionar: Math.min(365, Math.max(1, d)) }); close(); Modal.toast('Cliente ' + U.text(c.nome) + ' renovado.', 'success'); after(); } catch (e) { fail(e, restore); }
    }, { ok: 'Renovar' });
  }
  async function toggle(c, on) {
    if (!(await Modal.confirm(on ? 'Ativar cliente' : 'Desativar cliente', (on ? 'Ativar ' : 'Desativar ') + U.text(c.nome) + '?', { variant: on ? 'success' : 'warn' }))) return;
    try { await API.atualizarCliente(c.id, { ativo: on }); Modal.toast('Cliente ' + U.text(c.nome) + (on ? ' ativado.' : ' desativado.'), 'success'); after(); } catch (e) { fail(e); }
  }
  async function plans() {
    let p = Store.get('planos');
    if (!Array.isArray(p)) { try { p = U.asList(await API.listarPlanos(), ['planos']); Store.set('planos', p); } catch (e) { p = []; } }
    return p;
  }
  function planSelect(list, first) {
    return h('select', { name: 'plano_id' }, h('option', { value: '' }, first), list.map(function (p) { return h('option', { value: String(p.id) }, U.text(p.nome) + ' (' + U.num(p.maximo_dias) + 'd)'); }));
  }
  function creditBox(note) {
    const c = cred();
    return h('div.info-box', 'Saldo: ', h('strong', U.fmtInt(c.saldo)), ' ' + note + ' · ', c.limite > 0 ? 'Teto: ' + U.fmtInt(c.limite) + ' conn/op' : 'Sem teto');
  }
  async function editClient(c) {
    const list = await plans();
    const max = cred().limite > 0 ? cred().limite : 9999;
    const cur = parseInt(String(c.conexoes || '').split('/')[1], 10) || 1;
    Modal.form('Editar — ' + U.text(c.nome), [creditBox('créditos'), U.field('Nome', U.input('nome', { value: U.text(c.nome) })),
      U.field('Nova senha', U.input('senha', { type: 'password', placeholder: 'em branco mantém a atual' })), U.field('Plano', planSelect(list, 'manter atual')),
      U.field('Conexões', U.input('conexoes', { type: 'number', min: 1, max: max, value: cur })), U.field('Dias a adicionar', U.input('dias', { type: 'number', min: 0, max: 365, value: 0 }))],
    async function (f, close, btn) {
      const nome = U.val(f, 'nome'), senha = U.val(f, 'senha');
      if (!nome) { Modal.toast('Informe o nome.', 'warn'); return; }
      if (senha && senha.length < 8) { Modal.toast('Senha mínimo 8 caracteres.', 'warn'); return; }
      const body = { nome: nome, limite_conexoes: Math.min(max, Math.max(1, U.intOf(f.elements.conexoes, 1))) };
      if (U.val(f, 'plano_id')) body.plano_id = U.val(f, 'plano_id');
      if (senha) body.senha = senha;
      const d = Math.min(365, Math.max(0, U.intOf(f.elements.dias, 0)));
      if (d > 0) body.dias_adicionar = d;
      const restore = U.btnLoading(btn);
      try { await API.atualizarCliente(c.id, body); close(); Modal.toast('Cliente ' + nome + ' atualizado.', 'success'); after(); } catch (e) { fail(e, restore); }
    });
  }
  async function newClient() {
    const list = await plans();
    const max = cred().limite > 0 ? cred().limite : 9999;
    Modal.form('Novo Cliente', [creditBox('créditos · 1 por conexão'), U.field('Nome completo', U.input('nome')), U.field('Login', U.input('usuario', { autocomplete: 'off' })),
      U.field('Senha', U.input('senha', { type: 'password', autocomplete: 'new-password' })), U.field('E-mail (opcional)', U.input('email', { type: 'email' })),
      U.field('Plano', planSelect(list, 'sem plano')), U.field('Dias de acesso', U.input('dias', { type: 'number', min: 1, max: 365, value: 30 })),
      U.field('Conexões', U.input('conexoes', { type: 'number', min: 1, max: max, value: 1 })), h('small.note', '1 crédito é debitado por conexão criada.')], async function (f, close, btn) {
      const nome = U.val(f, 'nome'), login = U.val(f, 'usuario'), senha = U.val(f, 'senha');
      if (!nome) { Modal.toast('Informe o nome.', 'warn'); return; }
      if (!login) { Modal.toast('Informe o login.', 'warn'); return; }
      if (/\s/.test(login)) { Modal.toast('Login sem espaços.', 'warn'); return; }
      if (senha.length < 6) { Modal.toast('Senha mínimo 6 caracteres.', 'warn'); return; }
      const dias = Math.min(365, Math.max(1, U.intOf(f.elements.dias, 30)));
      const n = Math.max(1, U.intOf(f.elements.conexoes, 1));
      const c = cred();
      if (c.limite > 0 && n > c.limite) { Modal.toast('Teto excedido: máximo ' + c.limite + ' conn/op (solicitado ' + n + ')', 'danger'); return; }
      if (n > c.saldo) { Modal.toast('Saldo insuficiente: custo ' + n + ' crédito(s), disponível ' + c.saldo, 'danger'); return; }
      const body = { nome: nome, usuario: login, senha: senha, dias: dias, limite_conexoes: n };
      if (U.val(f, 'email')) body.email = U.val(f, 'email');
      if (U.val(f, 'plano_id')) body.plano_id = U.val(f, 'plano_id');
      const restore = U.btnLoading(btn);
      try {
        const r = await API.criarCliente(body);
        close();
        const g = U.num(r && r.creditos_gastos);
        Modal.toast('Cliente ' + nome + ' criado.' + (g > 0 ? ' ' + g + ' crédito(s) debitado(s).' : ''), 'success');
        after();
      } catch (e) { fail(e, restore); }
    }, { ok: 'Criar cliente' });
  }

  // ---- plans ----
  async function renderPlans() {
    const grid = document.getElementById('plansGrid');
    let list = Store.get('planos');
    if (!Array.isArray(list)) {
      fill(grid, U.skeletonCards(3));
      try { list = U.asList(await API.listarPlanos(), ['planos']); Store.set('planos', list); } catch (e) { fill(grid, U.emptyBox(e.message)); return; }
    }
    if (!list.length) { fill(grid, U.emptyBox('Nenhum plano disponível.')); return; }
    fill(grid, list.map(function (p) {
      const preco = U.num(p.meu_preco);
      const ref = U.num(p.preco_revenda);
      return h('div.card.plan-card' + (p.destaque ? '.featured' : ''), p.tag ? h('span.chip.tag', U.text(p.tag)) : null, h('h3', U.text(p.nome)),
        h('div.plan-meta', U.num(p.maximo_dias) + 'd · ' + U.num(p.maximo_conexoes) + ' conn' + (U.num(p.download_mbps) > 0 ? ' · ' + U.num(p.download_mbps) + ' Mbps' : '')),
        h('div.chips', p.protocolo_ssh ? U.protocolChip('SSH') : null, p.protocolo_v2ray ? U.protocolChip('V2Ray') : null, p.protocolo_udp ? U.protocolChip('UDP') : null),
        h('div.price-block', h('small', 'Meu preço público'), preco > 0 ? h('strong.price', U.money(preco)) : h('strong.price.none', 'não definido'), ref > 0 ? h('small', 'Ref. revenda: ' + U.money(ref)) : null),
        h('small', U.fmtInt(p.meus_clientes) + ' clientes ativos'),
        h('button.btn.primary.block', { type: 'button', onclick: function () { setPrice(p); } }, preco > 0 ? 'Alterar preço' : 'Definir preço'));
    }));
  }
  function setPrice(p) {
    Modal.form('Preço — ' + U.text(p.nome), [U.field('Preço público (R$)', U.input('preco', { type: 'number', step: '0.01', min: 0, value: U.num(p.meu_preco).toFixed(2) }), '0,00 oculta o preço na vitrine.')], async function (f, close, btn) {
      const v = Number(String(U.val(f, 'preco')).replace(',', '.'));
      if (!isFinite(v) || v < 0) { Modal.toast('Preço inválido.', 'warn'); return; }
      const preco = Math.round(v * 100) / 100;
      const restore = U.btnLoading(btn);
      try { await API.definirPreco(p.id, preco); close(); Modal.toast(preco > 0 ? 'Preço definido: ' + U.money(preco) : 'Preço removido', 'success'); Store.set('planos', undefined); renderPlans(); } catch (e) { fail(e, restore); }
    });
  }

  async function poll() {
    await loadSessions();
    await Store.refreshAll();
    if (Store.get('stats')) Store.set('creditos', Store.get('stats'));
    syncOnline(U.countSessions(sessions));
    renderDashboard(); renderSessions(); renderCredits();
  }
  async function init() {
    document.querySelectorAll('.desktop-shell .nav-item').forEach(function (b) { b.addEventListener('click', function () { go(b.dataset.screen); }); });
    document.querySelectorAll('.desktop-shell [data-goto]').forEach(function (b) { b.addEventListener('click', function () { go(b.dataset.goto); }); });
    document.querySelectorAll('.desktop-shell [data-action="novo-cliente"]').forEach(function (b) { b.addEventListener('click', newClient); });
    const search = document.getElementById('cliSearch');
    search.addEventListener('input', U.debounce(function () { cliSearch = search.value.trim(); cliPage = 1; renderClients(); }));
    document.querySelectorAll('#cliFilters .pill').forEach(function (b) {
      b.addEventListener('click', function () { document.querySelectorAll('#cliFilters .pill').forEach(function (x) { x.classList.toggle('active', x === b); }); cliFilter = b.dataset.filter; cliPage = 1; renderClients(); });
    });
    document.querySelectorAll('#sessFilters .pill').forEach(function (b) {
      b.addEventListener('click', function () { document.querySelectorAll('#sessFilters .pill').forEach(function (x) { x.classList.toggle('active', x === b); }); sessFilter = b.dataset.filter; renderSessions(); });
    });
    await loadSessions();
    syncOnline(U.countSessions(sessions));
    renderDashboard(); renderSessions(); renderClients(true);
    setInterval(tick, 1000);
    setInterval(poll, 10000);
  }
  return { init: init, go: go };
})();
