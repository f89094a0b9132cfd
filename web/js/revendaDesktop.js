// Reseller page: the desktop module.
'use strict';

const DesktopRevenda = (function () {
  const U = Utils;
  const fill = U.fill;
  const S = PanelScreens;
  const kit = RevendaKit;
  let sessions = [];
  let selected = null;
  let sessFilter = '';
  let clients = [];
  let cliFilter = '';
  let cliSearch = '';
  let cliPage = 1;
  let reps = [];
  const PAGE = 50;

  function cred() { return U.credit(Store.get('creditos') || Store.get('stats')); }
  function stats() { return Store.get('stats') || {}; }

  const clock = S.timers(U, '.desktop-shell');
  const timer = clock.timer;
  function traffic(s) { return h('span.mono', U.text(s.dl) + ' / ' + U.text(s.ul)); }

  async function loadSessions() {
    try {
      const r = await API.listarSessoes();
      sessions = U.asList(r, ['sessoes']);
    } catch (e) { /* the last list stays */ }
  }
  async function loadDashboard() {
    await Store.refreshAll();
  }

  // ---- navigation ----
  function go(screen) {
    S.desktopNav(screen);
    if (screen === 'landing') loadOrders();
    if (screen === 'creditos') renderCredits();
  }

  // ---- dashboard ----
  function renderStats() {
    const st = stats();
    document.querySelectorAll('.desktop-shell [data-stat]').forEach(function (el) { U.setStat(el, st[el.dataset.stat]); });
  }
  function renderCredits() {
    const c = cred();
    document.querySelectorAll('[data-cred="saldo"],[data-cred="saldo-big"]').forEach(function (el) { if (el.closest('.desktop-shell')) U.animateCount(el, c.saldo); });
    document.querySelectorAll('.desktop-shell [data-cred="limite"]').forEach(function (el) {
      el.textContent = c.limite > 0 ? 'Teto: ' + U.fmtInt(c.limite) + ' conn/op' : 'Sem teto definido';
    });
    document.querySelectorAll('.desktop-shell [data-cred="limite-txt"]').forEach(function (el) {
      el.textContent = 'Teto de segurança (hard cap): ' + (c.limite > 0 ? U.fmtInt(c.limite) : 'sem limite') + ' conn/op';
    });
    document.querySelectorAll('.desktop-shell [data-cred="pct-bar"]').forEach(function (el) { fill(el, U.bar(c.pct)); });
    document.querySelectorAll('.desktop-shell [data-cred="pct-txt"]').forEach(function (el) {
      el.textContent = el.closest('.credits-hero') ? c.pct + '% do total de créditos recebidos já foi consumido' : c.pct + '% consumido do total recebido';
    });
    const led = document.querySelector('.desktop-shell [data-cred="ledger"]');
    const tx = Store.get('transacoes') || [];
    fill(led, tx.length ? tx.map(function (t) { return S.ledgerRow(U, t, { minus: '-' }); }) : U.emptyBox('Sem transações'));
  }
  function renderChart() {
    const items = Store.get('trafico24h') || [];
    const box = document.getElementById('dashChart');
    if (!items.length) { fill(box, U.emptyBox('Sem dados de tráfego')); return; }
    fill(box, S.chartBars(U, items));
    const st = stats();
    document.getElementById('bandDl').style.width = (st.pctDl !== undefined ? U.num(st.pctDl) : 60) + '%';
    document.getElementById('bandUl').style.width = (st.pctUl !== undefined ? U.num(st.pctUl) : 40) + '%';
  }
  function renderTopReps() {
    const list = Store.get('topReps') || Store.get('topRevendedores') || [];
    const rows = [];
    for (let i = 0; i < 4; i++) {
      const r = list[i];
      rows.push(r ? h('div.rank-row', h('span.rank-n', String(i + 1)), h('span.rank-name', U.text(r.nome)), h('div.usage', h('div.usage-fill.ok', { width: U.num(r.pct) + '%' })), h('small', U.fmtInt(r.clientes !== undefined ? r.clientes : r.users) + ' cli.'))
        : h('div.rank-row.blank', h('span.rank-n', String(i + 1)), h('span.rank-name', '—')));
    }
    fill('topReps', rows);
  }
  function renderDashboard() {
    renderStats();
    renderCredits();
    renderChart();
    renderTopReps();
    const first = sessions.slice(0, 5);
    fill('dashSessions', first.length ? first.map(function (s) {
      return h('tr', h('td', h('div.who', U.avatar(s.usuario, s.cor), h('span', U.text(s.usuario)))), h('td.mono', U.text(s.ip)), h('td', U.protocolChip(s.protocolo)), h('td', timer(s)), h('td', traffic(s)));
    }) : U.emptyState(5, 'Nenhuma sessão ativa'));
    syncOnline(U.countSessions(sessions));
  }

  // ---- sessions ----
  function endSession(s) {
    return S.endSession(kit, s, API.encerrarSessao, function () {
      sessions = sessions.filter(function (x) { return x.id !== s.id; });
      renderSessions();
      renderDashboard();
    });
  }
  function renderSessions() {
    const list = sessions.filter(function (s) { return !sessFilter || s.protocolo === sessFilter; });
    if (!selected || !list.some(function (s) { return s.id === selected; })) selected = list.length ? list[0].id : null;
    fill('sessTable', list.length ? list.map(function (s) {
      return h('tr' + (s.id === selected ? '.selected' : ''), { onclick: function () { selected = s.id; renderSessions(); } },
        h('td', h('div.who', U.avatar(s.usuario, s.cor), h('span', U.text(s.usuario)))), h('td.mono', U.text(s.ip)), h('td', U.protocolChip(s.protocolo)),
        h('td', U.text(s.plano) || '—'), h('td', timer(s)), h('td', traffic(s)),
        h('td', h('button.btn.sm.danger', { type: 'button', onclick: function (e) { e.stopPropagation(); endSession(s); } }, 'Encerrar')));
    }) : U.emptyState(7, 'Nenhuma sessão ativa'));
    const s = list.find(function (x) { return x.id === selected; });
    fill('sessDetail', s ? [h('div.detail-head', U.avatar(s.usuario, s.cor, 'lg'), h('div', h('strong', U.text(s.usuario)), U.protocolChip(s.protocolo)), timer(s)),
      h('dl.kv', h('dt', 'IP Address'), h('dd.mono', U.text(s.ip)), h('dt', 'Porta'), h('dd', U.text(s.porta) || '—'), h('dt', 'Protocolo'), h('dd', U.text(s.protocolo)),
        h('dt', 'Servidor'), h('dd', U.text(s.servidor) || '—'), h('dt', 'Download'), h('dd', U.text(s.dl)), h('dt', 'Upload'), h('dd', U.text(s.ul))),
      h('button.btn.danger.block', { type: 'button', onclick: function () { endSession(s); } }, 'Encerrar')] : U.emptyBox('Nenhuma sessão ativa'));
  }

  // ---- clients ----
  async function loadClients() {
    try { clients = U.asList(await API.listarClientes(), ['clientes', 'data', 'usuarios']); } catch (e) { clients = []; }
    Store.set('clientes', clients);
  }
  function filteredClients() {
    const q = cliSearch.toLowerCase();
    return clients.filter(function (c) { return S.clientMatches(c, cliFilter, q, ['nome', 'login', 'plano']); });
  }
  function renderClients() {
    const list = filteredClients();
    const pages = Math.max(1, Math.ceil(list.length / PAGE));
    if (cliPage > pages) cliPage = pages;
    const slice = list.slice((cliPage - 1) * PAGE, cliPage * PAGE);
    fill('cliTable', slice.length ? slice.map(clientRow) : U.emptyState(7, 'Nenhum cliente encontrado'));
    const pager = document.getElementById('cliPager');
    if (pages <= 1) { fill(pager, h('small', list.length + ' cliente(s)')); return; }
    const nums = [];
    for (let p = 1; p <= pages; p++) {
      if (pages <= 7 || p === 1 || p === pages || Math.abs(p - cliPage) <= 1) nums.push(p);
      else if (nums[nums.length - 1] !== '…') nums.push('…');
    }
    fill(pager, [h('small', 'Exibindo ' + ((cliPage - 1) * PAGE + 1) + '–' + Math.min(list.length, cliPage * PAGE) + ' de ' + list.length),
      h('div.pager-btns', h('button.btn.sm.ghost', { type: 'button', disabled: cliPage === 1, onclick: function () { cliPage--; renderClients(); } }, '‹'),
        nums.map(function (p) {
          return p === '…' ? h('span.ellipsis', '…') : h('button.btn.sm' + (p === cliPage ? '.primary' : '.ghost'), { type: 'button', onclick: function () { cliPage = p; renderClients(); } }, String(p));
        }),
        h('button.btn.sm.ghost', { type: 'button', disabled: cliPage === pages, onclick: function () { cliPage++; renderClients(); } }, '›'))]);
  }
  function act(label, cls, fn) { return h('button.btn.sm.' + cls, { type: 'button', onclick: fn }, label); }
  function clientRow(c) {
    let actions;
    if (c.status === 'expira2d' || c.status === 'expirado') actions = [act('Renovar', 'primary', function () { renew(c); }), act('Editar', 'ghost', function () { editClient(c); })];
    else if (c.status === 'inativo') actions = [act('Ativar', 'success', function () { toggleClient(c, true); })];
    else actions = [act('Editar', 'ghost', function () { editClient(c); }), act('Desativar', 'warn', function () { toggleClient(c, false); }), act('Excluir', 'danger', function () { removeClient(c); })];
    return h('tr', h('td', h('div.who', U.avatar(c.nome), h('div', h('strong', U.text(c.nome)), h('small', U.text(c.email))))),
      h('td.mono', U.text(c.login)), h('td', U.planChip(c.plano)), h('td', U.text(c.expiracao) || '—'), h('td.mono', U.text(c.conexoes)), h('td', U.statusBadge(c.status)), h('td.actions', actions));
  }
  async function afterClientChange() {
    await Promise.all([loadClients(), loadDashboard()]);
    renderClients(); renderStats(); renderCredits();
  }
  function failToast(e, restore) { S.failToast(Modal, e, restore); }

  function renew(c) { S.renewDialog(kit, c, API.atualizarCliente, afterClientChange, true); }
  function toggleClient(c, on) { return S.toggleClient(kit, c, on, API.atualizarCliente, afterClientChange); }
  async function removeClient(c) {
    const ok = await Modal.confirm('Excluir cliente', 'Excluir ' + U.text(c.nome) + ' e todas as suas sessões?', { variant: 'danger', ok: 'Excluir' });
    if (!ok) return;
    try { await API.deletarCliente(c.id); Modal.toast('Cliente ' + U.text(c.nome) + ' excluído.', 'success'); afterClientChange(); } catch (e) { failToast(e); }
  }
  function plans() { return S.plans(U, Store, API.listarPlanos); }
  function planSelect(list, first) { return S.planSelect(U, list, first, false); }
  function balanceBox(note) {
    const c = cred();
    return h('div.info-box', h('span', 'Saldo: '), h('strong', U.fmtInt(c.saldo)), h('small', ' ' + note), h('span.sep', ' · '), h('span', c.limite > 0 ? 'Teto: ' + U.fmtInt(c.limite) + ' conn/op' : 'Sem teto'));
  }
  async function editClient(c) {
    const list = await plans();
    const c0 = cred();
    const max = c0.limite > 0 ? c0.limite : 9999;
    const cur = parseInt(String(c.conexoes || '').split('/')[1], 10) || 1;
    Modal.form('Editar — ' + U.text(c.nome), [balanceBox('créditos'),
      U.field('Nome', U.input('nome', { value: U.text(c.nome) })),
      U.field('Nova senha', U.input('senha', { type: 'password', placeholder: 'em branco mantém a atual' })),
      U.field('Plano', planSelect(list, 'manter plano atual')),
      U.field('Conexões', U.input('conexoes', { type: 'number', min: 1, max: max, value: Math.min(cur, max) })),
      U.field('Dias a adicionar', U.input('dias', { type: 'number', min: 0, max: 365, value: 0 }))], async function (f, close, btn) {
      const nome = U.val(f, 'nome');
      const senha = U.val(f, 'senha');
      if (!nome) { Modal.toast('Informe o nome.', 'warn'); return; }
      if (senha && senha.length < PanelKit.SENHA_MINIMA.cliente) { Modal.toast('Senha mínimo ' + PanelKit.SENHA_MINIMA.cliente + ' caracteres.', 'warn'); return; }
      const body = { nome: nome, limite_conexoes: Math.min(max, Math.max(1, U.intOf(f.elements.conexoes, 1))) };
      if (U.val(f, 'plano_id')) body.plano_id = U.val(f, 'plano_id');
      if (senha) body.senha = senha;
      const dias = Math.min(365, Math.max(0, U.intOf(f.elements.dias, 0)));
      if (dias > 0) body.dias_adicionar = dias;
      const restore = U.btnLoading(btn);
      try { await API.atualizarCliente(c.id, body); close(); Modal.toast('Cliente ' + nome + ' atualizado.', 'success'); afterClientChange(); } catch (e) { failToast(e, restore); }
    });
  }
  function newClient() {
    return revendaClientDialog({ credit: cred, intro: function () { return balanceBox('créditos · 1 debitado por conexão'); }, after: afterClientChange, fail: failToast });
  }

  // ---- representatives ----
  async function loadReps() {
    try { reps = U.asList(await API.listarRepresentantes(), ['representantes', 'data']); } catch (e) { reps = null; }
  }
  function renderReps() {
    if (reps === null) { fill('repTable', U.emptyState(7, 'Erro ao carregar representantes')); return; }
    document.getElementById('repsClientes').textContent = U.fmtInt(reps.reduce(function (a, r) { return a + U.num(r.clientes); }, 0));
    const today = new Date().toISOString().slice(0, 10);
    document.getElementById('repsNovos').textContent = U.fmtInt(reps.filter(function (r) { return String(r.criado_em || '').slice(0, 10) === today; }).length);
    fill('repTable', reps.length ? reps.map(function (r) {
      const c = U.credit(r);
      const on = r.status !== 'inativo';
      return h('tr', h('td', h('div.who', U.avatar(r.nome), h('div', h('strong', U.text(r.nome)), h('small.mono', U.text(r.login))))),
        h('td', h('strong', U.fmtInt(c.saldo)), h('small', ' saldo disponível')), h('td', h('div.usage-cell', U.bar(c.pct), h('small', c.pct + '%'))),
        h('td', c.limite > 0 ? U.fmtInt(c.limite) : '∞'), h('td', U.fmtInt(r.clientes)), h('td', U.statusBadge(r.status)),
        h('td.actions', act('Editar', 'ghost', function () { editRep(r); }), on ? act('Desativar', 'warn', function () { toggleRep(r, false); }) : act('Ativar', 'success', function () { toggleRep(r, true); })));
    }) : U.emptyState(7, 'Nenhum representante cadastrado'));
  }
  async function afterRepChange() { await Promise.all([loadReps(), loadDashboard()]); renderReps(); renderStats(); renderCredits(); }
  async function toggleRep(r, on) {
    const ok = await Modal.confirm(on ? 'Ativar representante' : 'Desativar representante', (on ? 'Ativar ' : 'Desativar ') + U.text(r.nome) + '?', { variant: on ? 'success' : 'warn' });
    if (!ok) return;
    try { await API.atualizarRepresentante(r.id, { ativo: on }); Modal.toast('Representante ' + U.text(r.nome) + (on ? ' ativado.' : ' desativado.'), 'success'); afterRepChange(); } catch (e) { failToast(e); }
  }
  function editRep(r) {
    const c = U.credit(r);
    const own = cred().saldo;
    const adj = U.input('ajuste', { type: 'number', max: own, value: 0 });
    adj.addEventListener('input', function () { if (U.intOf(adj, 0) > own) adj.value = own; });
    Modal.form('Editar — ' + U.text(r.nome), [U.field('Nome', U.input('nome', { value: U.text(r.nome) })),
      U.field('Nova senha', U.input('senha', { type: 'password', placeholder: 'em branco mantém a atual' })),
      U.field('Teto (limite de crédito)', U.input('limite', { type: 'number', min: 0, max: 9999999, value: c.limite })),
      h('div.info-box', 'Seu saldo: ', h('strong', U.fmtInt(own)), ' · saldo do representante: ', h('strong', U.fmtInt(c.saldo))),
      U.field('Ajuste de créditos', adj, '+ transfere do seu saldo / − devolve para você'),
      h('label.check', h('input', { type: 'checkbox', name: 'ativo', checked: r.status !== 'inativo' }), ' Ativo')], async function (f, close, btn) {
      const nome = U.val(f, 'nome'), senha = U.val(f, 'senha');
      if (!nome) { Modal.toast('Informe o nome.', 'warn'); return; }
      if (senha && senha.length < PanelKit.SENHA_MINIMA.representante) { Modal.toast('Senha mínimo ' + PanelKit.SENHA_MINIMA.representante + ' caracteres.', 'warn'); return; }
      const ajuste = U.intOf(adj, 0);
      if (ajuste > own) { Modal.toast('Você não tem saldo suficiente.', 'danger'); return; }
      const body = { nome: nome, limite_credito: Math.min(9999999, Math.max(0, U.intOf(f.elements.limite, 0))), ativo: U.val(f, 'ativo') };
      if (senha) body.senha = senha;
      if (ajuste !== 0) body.ajuste_creditos = ajuste;
      const restore = U.btnLoading(btn);
      try {
        await API.atualizarRepresentante(r.id, body);
        close();
        Modal.toast('Representante ' + nome + ' atualizado.' + (ajuste > 0 ? ' ' + ajuste + ' créditos transferidos do seu saldo.' : ajuste < 0 ? ' ' + (-ajuste) + ' créditos devolvidos ao seu saldo.' : ''), 'success');
        afterRepChange();
      } catch (e) { failToast(e, restore); }
    });
  }
  function newRep() {
    const own = cred().saldo;
    S.newRep(kit, API.criarRepresentante, {
      own: own,
      intro: h('div.info-box', 'Seu saldo: ', h('strong', U.fmtInt(own)), ' créditos'),
      balance: function () { return own; },
      limit: { label: 'Teto (limite de crédito)', attrs: { min: 0, max: 9999999, value: 100 }, read: function (el) { return Math.min(9999999, Math.max(0, U.intOf(el, 100))); } },
      texts: { espacos: 'Login não pode conter espaços.', senha: 'Senha mínimo ' + PanelKit.SENHA_MINIMA.cliente + ' caracteres.' },
      after: afterRepChange,
      fail: failToast,
    });
  }

  // ---- plans ----
  async function renderPlans() {
    const grid = document.getElementById('plansGrid');
    fill(grid, U.skeletonCards(3));
    let list;
    try { list = U.asList(await API.listarPlanos(), ['planos']); Store.set('planos', list); } catch (e) { fill(grid, U.emptyBox('Erro: ' + e.message)); return; }
    if (!list.length) { fill(grid, U.emptyBox('Nenhum plano disponível.')); return; }
    fill(grid, list.map(function (p) { return S.planCard(U, p, { none: '— não definido' }, setPrice); }));
  }
  function setPrice(p) { S.priceDialog(kit, p, API.definirPreco, renderPlans); }

  // ---- credits ----
  async function renderPackages() {
    const box = document.getElementById('pkgList');
    let list;
    try { list = U.asList(await API.listarPacotes(), ['pacotes']); } catch (e) { fill(box, U.emptyBox('Pacotes indisponíveis')); return []; }
    fill(box, list.length ? list.map(function (p) {
      return h('div.package', h('div', h('strong', U.text(p.nome)), h('small', U.fmtInt(p.creditos) + ' créditos ao saldo')), h('strong.price', U.formatMoney(p.preco_brl)),
        h('button.btn.sm.primary', { type: 'button', onclick: function () { buyPackage(p); } }, 'Comprar'));
    }) : U.emptyBox('Nenhum pacote disponível'));
    return list;
  }
  function orderDone(r) {
    if (r && r.qrcode_base64) {
      const img = h('img.qr', { alt: 'QR Code PIX' });
      img.src = 'data:image/png;base64,' + String(r.qrcode_base64).replace(/[^A-Za-z0-9+/=]/g, '');
      Modal.alert('PIX Gerado', [img, h('textarea.mono', { readOnly: true, rows: 3, value: U.text(r.pix_payload) })]);
    } else Modal.toast('Pedido registrado!', 'success');
  }
  async function buyPackage(p) {
    const ok = await Modal.confirm('Confirmar compra', 'Comprar ' + U.fmtInt(p.creditos) + ' créditos por ' + U.formatMoney(p.preco_brl) + '?', { detail: U.text(p.nome), variant: 'info' });
    if (!ok) return;
    try { orderDone(await API.criarPedido({ pacote_id: p.id, creditos: U.num(p.creditos), valor_brl: U.num(p.preco_brl) })); } catch (e) { failToast(e); }
  }
  async function buyCredits() {
    let pkgs = [];
    try { pkgs = U.asList(await API.listarPacotes(), ['pacotes']); } catch (e) { pkgs = []; }
    const c = cred();
    const qty = U.input('creditos', { type: 'number', min: 0, max: 9999999 });
    const valField = U.moneyField('Valor (R$)', 'valor');
    const val = valField.querySelector('input');
    Modal.form('+ Comprar Créditos (Saldo)', [h('div.info-box', 'Saldo: ', h('strong', U.fmtInt(c.saldo)), ' · ', c.limite > 0 ? 'Teto: ' + U.fmtInt(c.limite) + ' conn/op' : 'Sem teto'),
      h('div.tiles', pkgs.map(function (p) { return h('button.tile', { type: 'button', onclick: function () { qty.value = U.num(p.creditos); val.setMoney(U.num(p.preco_brl)); } }, h('strong', U.fmtInt(p.creditos)), h('small', U.formatMoney(p.preco_brl))); })),
      U.field('Créditos', qty), valField, h('small.note', 'A compra soma ao saldo real e não altera o teto.')], async function (f, close, btn) {
      const n = U.intOf(qty, 0);
      const v = U.readMoney(f, 'valor', 'Valor');
      if (!n) { Modal.toast('Informe a quantidade.', 'warn'); return; }
      if (v.refused) { Modal.toast(v.refused, 'warn'); return; }
      if (!(v.cents > 0)) { Modal.toast('Informe o valor em R$.', 'warn'); return; }
      const restore = U.btnLoading(btn);
      try { const r = await API.criarPedido({ creditos: n, valor_brl: v.reais }); close(); orderDone(r); } catch (e) { failToast(e, restore); }
    }, { ok: 'Comprar' });
  }

  // ---- landing ----
  function renderLanding() {
    const l = Store.get('landing') || {};
    document.getElementById('landingSlug').textContent = U.text(l.slug);
    setToggle(!!l.ativa);
    loadOrders();
  }
  function setToggle(on) {
    const t = document.getElementById('landingToggle');
    t.setAttribute('aria-pressed', on ? 'true' : 'false');
    t.classList.toggle('on', on);
    document.getElementById('landingState').textContent = on ? 'Ativa' : 'Inativa';
  }
  async function loadOrders() {
    const body = document.getElementById('landingOrders');
    let list;
    try { list = U.asList(await API.listarPedidosLanding(), ['pedidos']); } catch (e) { fill(body, U.emptyState(4, 'Endpoint indisponível')); return; }
    const chip = { pago: 'Pago', pendente: 'Pendente' };
    fill(body, list.length ? list.map(function (o) {
      const v = o.valor !== undefined && o.valor !== null ? o.valor : o.valor_brl;
      return h('tr', h('td', U.text(o.contato) || '—'), h('td', U.text(o.plano) || (o.creditos ? U.fmtInt(o.creditos) + ' créditos' : '—')), h('td', U.formatMoney(v)),
        h('td', h('span.badge.st-' + (chip[o.status] ? o.status : 'cancelado'), chip[o.status] || 'Cancelado')));
    }) : U.emptyState(4, 'Nenhum pedido'));
  }
  async function toggleLanding() {
    const t = document.getElementById('landingToggle');
    const on = t.getAttribute('aria-pressed') !== 'true';
    setToggle(on);
    try { await API.salvarLanding({ ativa: on }); Modal.toast(on ? 'Landing page ativada.' : 'Landing page desativada.', 'success'); } catch (e) { setToggle(!on); failToast(e); }
  }
  // The settings inputs show what was last saved (profile and showcase).
  function fillSettings() {
    const saved = Object.assign({}, Store.get('config') || {}, Store.get('landing') || {});
    document.querySelectorAll('.desktop-shell [data-setting]').forEach(function (el) {
      if (saved[el.dataset.setting] !== undefined) el.value = U.text(saved[el.dataset.setting]);
    });
  }
  function setting(k) { const el = document.querySelector('[data-setting="' + k + '"]'); return el ? String(el.value).trim() : ''; }
  async function saveLanding(btn) {
    const restore = U.btnLoading(btn);
    try {
      await API.salvarLanding({ cor_destaque: setting('cor_destaque'), mensagem_boas_vindas: setting('mensagem_boas_vindas'), ativa: document.getElementById('landingToggle').getAttribute('aria-pressed') === 'true' });
      restore(); Modal.toast('Vitrine salva.', 'success');
      await loadDashboard();
    } catch (e) { failToast(e, restore); }
  }

  // ---- settings ----
  async function saveConfig() {
    const ok = await Modal.confirm('Salvar configurações', 'Aplicar as alterações do perfil?', { variant: 'info', ok: 'Salvar' });
    if (!ok) return;
    const body = {};
    document.querySelectorAll('[data-setting]').forEach(function (el) { body[el.dataset.setting] = el.value; });
    try { await API.salvarConfiguracoes(body); Modal.toast('Configurações salvas.', 'success'); await loadDashboard(); fillSettings(); } catch (e) { failToast(e); }
  }
  function changePassword() {
    Modal.form('Alterar Senha', [U.field('Senha atual', U.input('atual', { type: 'password', autocomplete: 'current-password' })),
      U.field('Nova senha', U.input('nova', { type: 'password', autocomplete: 'new-password' })), U.field('Confirmar nova senha', U.input('conf', { type: 'password' })),
      h('small.note', 'Você continua conectado após a troca.')], async function (f, close, btn) {
      const atual = U.val(f, 'atual', false), nova = U.val(f, 'nova', false);
      if (!atual) { Modal.toast('Informe a senha atual.', 'warn'); return; }
      if (nova.length < PanelKit.SENHA_MINIMA.revenda) { Modal.toast('Nova senha mínimo ' + PanelKit.SENHA_MINIMA.revenda + ' caracteres.', 'warn'); return; }
      if (nova !== U.val(f, 'conf', false)) { Modal.toast('As senhas não coincidem.', 'warn'); return; }
      const restore = U.btnLoading(btn);
      try { await API.alterarSenha({ senha_atual: atual, senha: nova }); close(); Modal.toast('Senha alterada!', 'success'); } catch (e) { failToast(e, restore); }
    });
  }

  // ---- start ----
  async function poll() {
    await loadSessions();
    await loadDashboard();
    syncOnline(U.countSessions(sessions));
    renderDashboard();
    renderSessions();
  }
  async function init() {
    document.querySelectorAll('.desktop-shell .nav-item').forEach(function (b) { b.addEventListener('click', function () { go(b.dataset.screen); }); });
    document.querySelectorAll('.desktop-shell [data-goto]').forEach(function (b) { b.addEventListener('click', function () { go(b.dataset.goto); }); });
    const search = document.getElementById('cliSearch');
    const apply = U.debounce(function () { cliSearch = search.value.trim(); cliPage = 1; renderClients(); });
    search.addEventListener('input', function () {
      const q = search.value.trim().toLowerCase();
      document.querySelectorAll('#cliTable tr').forEach(function (tr) { tr.hidden = !!q && tr.textContent.toLowerCase().indexOf(q) < 0; });
      apply();
    });
    S.bindPills('#cliFilters', function (f) { cliFilter = f; cliPage = 1; renderClients(); });
    S.bindPills('#sessFilters', function (f) { sessFilter = f; renderSessions(); });
    const actions = { 'novo-cliente': newClient, 'novo-rep': newRep, 'comprar': buyCredits, 'salvar-config': saveConfig, 'alterar-senha': changePassword };
    document.querySelectorAll('.desktop-shell [data-action]').forEach(function (b) {
      const fn = actions[b.dataset.action];
      if (fn) b.addEventListener('click', function () { fn(); });
    });
    document.querySelector('[data-action="salvar-landing"]').addEventListener('click', function (e) { saveLanding(e.currentTarget); });
    document.getElementById('landingToggle').addEventListener('click', toggleLanding);
    await loadSessions();
    await loadDashboard();
    if (!Store.get('creditos')) Store.set('creditos', Store.get('stats'));
    renderDashboard();
    renderSessions();
    fill('cliTable', U.skeletonRows(7, 3));
    loadClients().then(renderClients);
    loadReps().then(renderReps);
    renderPlans();
    renderPackages();
    renderLanding();
    fillSettings();
    setInterval(clock.tick, 1000);
    setInterval(poll, 10000);
  }
  return { init: init, go: go, renderClients: renderClients, reloadClients: function () { return loadClients().then(renderClients); } };
})();
