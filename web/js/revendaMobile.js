// Reseller page: the mobile module (five screens and the bottom navigation).
'use strict';

const MobileRevenda = (function () {
  const U = Utils;
  const fill = U.fill;
  let sessions = [];
  const S = PanelScreens;
  let clients = null;
  let featured = null;
  let protoFilter = '';
  let cliFilter = '';
  let cliQuery = '';
  let reps = [];
  let repsFailed = false;

  function st() { return Store.get('stats') || {}; }
  function cred() {
    const s = st();
    return { saldo: U.num(s.saldoCreditos), limite: U.num(s.limiteCredito), pct: Math.max(0, Math.min(100, U.num(s.usoPct))),
      consumido30d: U.num(s.consumido30d), recebido: U.num(s.totalRecebido), consumido: U.num(s.totalConsumido) };
  }
  const clock = S.timers(U, '.mobile-shell');
  const timer = clock.timer;
  async function loadSessions() {
    try { sessions = U.asList(await API.listarSessoes(), ['sessoes']); sessions.forEach(clock.startOf); } catch (e) { /* keep */ }
  }
  function badges() {
    syncOnline(U.countSessions(sessions));
    document.getElementById('mBadgeCli').textContent = U.fmtInt(st().totalClientes);
    document.getElementById('mBadgeReps').textContent = U.fmtInt(st().totalReps);
  }
  function go(name) { S.mobileNav(name); }
  function title(t, sub, extra) { return h('div.m-title', h('div', h('h2', t), sub ? h('small', sub) : null), extra || null); }
  const metric = S.metric;
  function sessionCard(s, hl) {
    return h('button.m-card.session' + (hl ? '.hl' : ''), { type: 'button', onclick: function () { featured = s.id; renderSessoes(); sessionSheet(s); } },
      U.avatar(s.usuario, s.cor), h('div.m-card-main', h('strong', U.text(s.usuario)), h('small.mono', U.text(s.ip))),
      h('div.m-card-side', U.protocolChip(s.protocolo), timer(s), h('small', '↓ ' + U.text(s.dl))));
  }
  function desktopOnly() { Modal.alert('Acesso completo', 'Acesso completo disponível no painel desktop.', { ok: 'Entendi' }); }
  function fail(e, restore, def) { if (restore) restore(); Modal.toast((e && e.message) || def || 'Erro.', 'danger'); }

  // ---- home ----
  function renderHome() {
    const c = cred();
    const s = st();
    const items = Store.get('trafico24h') || [];
    let chart = null;
    if (items.length) {
      const k = Math.max(1, Math.floor(items.length / 8));
      const pick = items.filter(function (_, i) { return i % k === 0; }).slice(0, 8);
      const max = Math.max.apply(null, pick.map(function (i) { return U.num(i.valor); })) || 1;
      chart = h('div.m-card.block', h('h3', 'Tráfego 24h'), h('div.m-chart', pick.map(function (i) {
        const v = U.num(i.valor);
        return h('div.bar-col', h('div.bar' + (v === max ? '.high' : v > max / 2 ? '.medium' : ''), { height: Math.max(3, Math.round(v / max * 68)) + 'px' }), h('small', U.text(i.hora)));
      })));
    }
    const warn = c.pct >= 80 ? h('p.warn-line.red', 'Saldo baixo — recarregue seus créditos') : c.pct >= 60 ? h('p.warn-line.orange', 'Consumo elevado. Considere recarregar.') : null;
    const list = sessions.slice(0, 3);
    fill('m-home', [
      h('div.m-greet', h('div', h('small', 'Olá,'), h('h2', profileName())), h('span.live-badge', h('span.dot'), 'Tempo real')),
      h('div.m-credit', h('small', 'Saldo de créditos'), h('strong.hero-value', U.fmtInt(c.saldo)), h('small', 'disponíveis · 1 debitado por conexão criada'),
        h('div.m-row', h('span', 'Consumo 30d: ' + U.fmtInt(c.consumido30d)), h('span.pct.' + U.barClass(c.pct), c.pct + '%')), U.bar(c.pct),
        c.recebido > 0 ? h('small', U.fmtInt(c.consumido) + ' de ' + U.fmtInt(c.recebido) + ' créditos recebidos') : null, warn),
      c.limite > 0 ? h('div.m-card.block', h('small', 'Cap de segurança'), h('strong', U.fmtInt(c.limite) + ' conexões por operação')) : null,
      h('div.quick', h('button.q', { type: 'button', onclick: function () { newClient(function () { Store.refreshAll().then(function () { renderHome(); loadClients().then(renderClientes); }); }); } }, h('span', '+'), 'Novo Cliente'),
        h('button.q', { type: 'button', onclick: testAccount }, h('span', '⚡'), 'Gerar Teste'),
        h('button.q', { type: 'button', onclick: function () { go('sessoes'); } }, h('span', '⇄'), 'Sessões'),
        h('button.q', { type: 'button', onclick: function () { go('mais'); desktopOnly(); } }, h('span', '$'), 'Créditos')),
      h('div.m-metrics', metric('Online', U.fmtInt(U.countSessions(sessions))), metric('Clientes', U.fmtInt(s.totalClientes !== undefined ? s.totalClientes : (clients || []).length)),
        metric('DL Hoje', U.text(s.dlHoje !== undefined ? s.dlHoje : s.dlTotal) || '0 B'), metric('Créditos', U.fmtInt(c.saldo))),
      chart,
      h('div.m-section-head', h('h3', 'Sessões Ativas'), h('span.chip', String(U.countSessions(sessions)))),
      list.length ? list.map(function (x) { return sessionCard(x); }) : U.emptyBox('Nenhuma sessão ativa'),
    ]);
  }

  // ---- sessions ----
  async function endSession(s) {
    try {
      await API.encerrarSessao(s.id);
      sessions = sessions.filter(function (x) { return x.id !== s.id; });
      Modal.toast('Sessão de ' + U.text(s.usuario) + ' encerrada.', 'success');
      badges(); renderSessoes(); renderHome();
      return true;
    } catch (e) { fail(e, null, 'Erro.'); return false; }
  }
  function sessionSheet(s) {
    Modal.form(U.text(s.usuario), [h('dl.kv', h('dt', 'Status'), h('dd', U.statusBadge(s.status || 'online')), h('dt', 'IP'), h('dd.mono', U.text(s.ip)), h('dt', 'Porta'), h('dd', U.text(s.porta) || '—'),
      h('dt', 'Duração'), h('dd', timer(s)), h('dt', 'Servidor'), h('dd', U.text(s.servidor) || '—'), h('dt', 'Download'), h('dd', U.text(s.dl)), h('dt', 'Upload'), h('dd', U.text(s.ul)))],
    async function (f, close, btn) {
      const restore = U.btnLoading(btn);
      if (await endSession(s)) close(); else restore();
    }, { ok: 'Encerrar sessão', cancel: 'Fechar', variant: 'danger' });
  }
  function renderSessoes() {
    const s = st();
    const list = sessions.filter(function (x) { return !protoFilter || String(x.protocolo).startsWith(protoFilter); });
    if (!list.some(function (x) { return x.id === featured; })) featured = list.length ? list[0].id : null;
    const f = list.find(function (x) { return x.id === featured; });
    fill('m-sessoes', [title('Sessões', 'Conexões em tempo real', h('span.live-badge', h('span.dot'), 'Ao vivo')),
      h('div.m-metrics', metric('Online', U.fmtInt(U.countSessions(sessions))), metric('Offline recente', U.fmtInt(s.offlineRecente)), metric('DL Total', U.text(s.dlTotal) || '0 B'), metric('UL Total', U.text(s.ulTotal) || '0 B')),
      S.pills(S.PROTOCOLS, protoFilter, function (p) { protoFilter = p; renderSessoes(); }),
      f ? h('div.m-card.block.featured', h('h3', 'Sessão em Destaque'), h('div.who', U.avatar(f.usuario, f.cor), h('strong', U.text(f.usuario)), timer(f)),
        h('dl.kv', h('dt', 'IP'), h('dd.mono', U.text(f.ip)), h('dt', 'Porta'), h('dd', U.text(f.porta) || '—'), h('dt', 'Protocolo'), h('dd', U.text(f.protocolo)), h('dt', 'Servidor'), h('dd', U.text(f.servidor) || '—'),
          h('dt', 'Download'), h('dd', U.text(f.dl)), h('dt', 'Upload'), h('dd', U.text(f.ul))),
        h('button.btn.danger.block', { type: 'button', onclick: async function () {
          if (await Modal.confirm('Encerrar sessão', 'Encerrar a sessão de ' + U.text(f.usuario) + '?', { variant: 'danger', ok: 'Encerrar' })) endSession(f);
        } }, 'Encerrar sessão')) : null,
      h('div.m-section-head', h('h3', 'Todas as Conexões')),
      list.length ? list.map(function (x) { return sessionCard(x, x.id === featured); }) : U.emptyBox('Nenhuma sessão ativa' + (protoFilter ? ' (' + protoFilter + ')' : '')),
    ]);
  }

  // ---- clients ----
  async function loadClients() {
    try { clients = U.asList(await API.listarClientes(), ['clientes', 'data', 'usuarios']); Store.set('clientes', clients); } catch (e) { clients = Store.get('clientes') || clients || []; }
  }
  function plans() { return S.plans(U, Store, API.listarPlanos); }
  function planSelect(list, first) { return S.planSelect(U, list, first, true); }
  function renderClientes() {
    const all = clients || Store.get('clientes') || [];
    const q = cliQuery.toLowerCase();
    const list = all.filter(function (c) { return S.clientMatches(c, cliFilter, q, ['nome', 'login']); });
    const s = st();
    const shown = list.slice(0, 100);
    fill('m-clientes', [title('Clientes', list.length + ' contas', h('button.icon-btn.primary', { type: 'button', 'aria-label': 'Novo cliente', onclick: function () { newClient(function () { loadClients().then(renderClientes); }); } }, '+')),
      h('button.search-bar', { type: 'button', onclick: searchDialog }, '⌕ ', cliQuery ? '"' + cliQuery + '"' : 'Buscar cliente...'),
      S.pills([['', 'Todos'], ['ativo', 'Ativos'], ['inativo', 'Inativos'], ['expirado', 'Expirados']], cliFilter, function (f) { cliFilter = f; renderClientes(); }),
      h('div.m-metrics.two', metric('Ativos', U.fmtInt(s.clientesAtivos !== undefined ? s.clientesAtivos : all.filter(function (c) { return c.status === 'ativo'; }).length)), metric('Inativos', U.fmtInt(s.clientesInativos !== undefined ? s.clientesInativos : all.filter(function (c) { return c.status === 'inativo'; }).length))),
      h('div.m-list', shown.length ? shown.map(function (c) {
        return h('button.m-card.client', { type: 'button', onclick: function () { clientSheet(c); } }, U.avatar(c.nome),
          h('div.m-card-main', h('strong', U.text(c.nome)), h('div.chips', U.planChip(c.plano), U.statusBadge(c.status))),
          h('div.m-card-side', h('small', U.text(c.expiracao) || '—'), h('small.mono', U.text(c.conexoes) + ' conn')));
      }) : U.emptyBox('Nenhum cliente encontrado')),
      list.length > 100 ? h('p.note.center', 'Mostrando 100 de ' + list.length) : null,
    ]);
  }
  function searchDialog() {
    Modal.form('Buscar cliente', [U.field('Busca', U.input('q', { placeholder: 'Nome ou login...', value: cliQuery }))], function (f, close) {
      cliQuery = U.val(f, 'q'); close(); renderClientes();
    }, { ok: 'Buscar' });
  }
  function afterClient() { return Promise.all([loadClients(), Store.refreshAll()]).then(function () { renderClientes(); renderHome(); badges(); }); }
  function clientSheet(c) {
    const st0 = c.status;
    let mainLabel = 'Desativar conta';
    const body = [h('dl.kv', h('dt', 'Login'), h('dd.mono', U.text(c.login)), h('dt', 'E-mail'), h('dd', U.text(c.email) || '—'), h('dt', 'Status'), h('dd', U.statusBadge(c.status)),
      h('dt', 'Plano'), h('dd', U.text(c.plano)), h('dt', 'Expira'), h('dd', U.text(c.expiracao) || '—'), h('dt', 'Conexões'), h('dd', U.text(c.conexoes)))];
    if (st0 === 'expirado' || st0 === 'expira2d') { mainLabel = 'Renovar plano'; body.push(U.field('Dias', U.input('dias', { type: 'number', min: 1, max: 365, value: 30 }))); }
    else if (st0 === 'inativo') mainLabel = 'Ativar conta';
    Modal.form(U.text(c.nome), body, async function (f, close, btn) {
      let payload, msg;
      if (mainLabel === 'Renovar plano') {
        const d = U.intOf(f.elements.dias, 0);
        if (d < 1 || d > 365) { Modal.toast('Informe os dias a adicionar.', 'warn'); return; }
        payload = { dias_adicionar: d }; msg = 'Plano renovado.';
      } else if (mainLabel === 'Ativar conta') { payload = { ativo: true }; msg = 'Conta ativada.'; } else { payload = { ativo: false }; msg = 'Conta desativada.'; }
      const restore = U.btnLoading(btn);
      try { await API.atualizarCliente(c.id, payload); close(); Modal.toast(U.text(c.nome) + ': ' + msg, 'success'); afterClient(); } catch (e) { fail(e, restore); }
    }, { ok: mainLabel, cancel: 'Fechar', extra: function (d) {
      return [h('button.btn.ghost', { type: 'button', onclick: function () { d.close(); editClient(c); } }, 'Editar'),
        h('button.btn.danger', { type: 'button', onclick: async function () {
          d.close();
          if (!(await Modal.confirm('Excluir cliente', 'Excluir ' + U.text(c.nome) + '?', { variant: 'danger', ok: 'Excluir' }))) return;
          try { await API.deletarCliente(c.id); Modal.toast('Cliente ' + U.text(c.nome) + ' excluído.', 'success'); afterClient(); } catch (e) { fail(e); }
        } }, 'Excluir')];
    } });
  }
  async function editClient(c) {
    const list = await plans();
    const c0 = cred();
    const max = c0.limite > 0 ? c0.limite : 9999;
    const cur = parseInt(String(c.conexoes || '').split('/')[1], 10) || 1;
    Modal.form('Editar — ' + U.text(c.nome), [h('div.info-box', 'Saldo: ', h('strong', U.fmtInt(c0.saldo)), c0.limite > 0 ? ' · Cap: ' + U.fmtInt(c0.limite) : ''),
      U.field('Nome', U.input('nome', { value: U.text(c.nome) })), U.field('Nova senha', U.input('senha', { type: 'password', placeholder: 'em branco mantém' })),
      U.field('Plano', planSelect(list, 'manter atual')), U.field('Dias a adicionar', U.input('dias', { type: 'number', min: 0, value: 0 })),
      U.field('Conexões', U.input('conexoes', { type: 'number', min: 1, max: max, value: Math.min(cur, max) }))], async function (f, close, btn) {
      const nome = U.val(f, 'nome'), senha = U.val(f, 'senha', false);
      if (!nome) { Modal.toast('Informe o nome.', 'warn'); return; }
      if (senha && senha.length < PanelKit.SENHA_MINIMA.cliente) { Modal.toast('Senha mínimo ' + PanelKit.SENHA_MINIMA.cliente + ' caracteres.', 'warn'); return; }
      const body = { nome: nome, limite_conexoes: Math.min(max, Math.max(1, U.intOf(f.elements.conexoes, 1))) };
      if (senha) body.senha = senha;
      if (U.val(f, 'plano_id')) body.plano_id = U.val(f, 'plano_id');
      const d = U.intOf(f.elements.dias, 0);
      if (d > 0) body.dias_adicionar = d;
      const restore = U.btnLoading(btn);
      try { await API.atualizarCliente(c.id, body); close(); Modal.toast('Cliente ' + nome + ' atualizado.', 'success'); afterClient(); } catch (e) { fail(e, restore); }
    });
  }
  function newClient(after) {
    return revendaClientDialog({
      mobile: true,
      credit: cred,
      intro: function (c0) {
        return [h('div.info-box', h('small', 'Saldo disponível'), h('strong', ' ' + U.fmtInt(c0.saldo)), h('small', ' 1 crédito debitado por conexão criada.')),
          c0.limite > 0 ? h('div.info-box', 'Cap de segurança: ', h('strong', U.fmtInt(c0.limite))) : null];
      },
      after: function () { if (after) after(); },
      fail: function (e, restore) { fail(e, restore); },
    });
  }
  // A test account: 1 day, 1 connection, a random password shown once.
  function testAccount() {
    RevendaKit.testDialog({ title: 'Gerar usuário teste', senha: 12,
      login: { label: 'Login (opcional)', attrs: { autocomplete: 'off' } },
      outro: h('small.note', 'A conta recebe 24 horas de acesso e 1 conexão e custa 1 crédito.'),
      check: function () { return cred().saldo < 1 ? ['Saldo insuficiente para criar conta teste (custo: 1 crédito).', 'danger'] : null; },
      espacos: 'Login sem espaços.',
      send: function (body) { return API.criarCliente(body); },
      done: function (login, senha) {
        Modal.toast('Teste ' + login + ' criado (24 horas).', 'success');
        Modal.alert('Conta teste criada', [h('p', 'Anote a senha: ela não será mostrada de novo.'), h('dl.kv.test-account', h('dt', 'Login'), h('dd.mono', login), h('dt', 'Senha'), h('dd.mono', senha))], { variant: 'success' });
        afterClient();
      },
      fail: function (e, restore) { fail(e, restore); },
    });
  }

  // ---- representatives ----
  async function loadReps() {
    try { reps = U.asList(await API.listarRepresentantes(), ['representantes', 'data']); repsFailed = false; } catch (e) { repsFailed = true; }
  }
  function renderRepresentantes() {
    const s = st();
    fill('m-reps', [title('Representantes', reps.length + ' contas', h('button.icon-btn.primary', { type: 'button', 'aria-label': 'Novo representante', onclick: newRep }, '+')),
      h('div.m-metrics.two', metric('Total Reps', U.fmtInt(s.totalReps)), metric('Ativos', U.fmtInt(s.repsAtivos))),
      h('div.m-section-head', h('h3', 'Lista de Representantes')),
      repsFailed ? U.emptyBox('Erro ao carregar representantes.') : reps.length ? reps.map(function (r) {
        const saldo = r.saldo_creditos !== undefined ? r.saldo_creditos : r.creditos;
        return h('button.m-card.rep', { type: 'button', onclick: function () { repSheet(r); } }, U.avatar(r.nome),
          h('div.m-card-main', h('strong', U.text(r.nome)), h('div.chips', h('span.chip.cred', U.fmtInt(saldo) + ' cred'), U.statusBadge(r.status))),
          h('div.m-card-side', h('small', U.fmtInt(r.clientes) + ' clis'), h('small', 'Máx ' + (U.num(r.limite_credito) > 0 ? U.fmtInt(r.limite_credito) : '∞'))));
      }) : U.emptyBox('Nenhum representante encontrado')]);
  }
  function afterRep() { return Promise.all([loadReps(), Store.refreshAll()]).then(function () { renderRepresentantes(); renderHome(); renderMais(); badges(); }); }
  function repSheet(r) {
    const own = cred().saldo;
    const saldo = r.saldo_creditos !== undefined ? r.saldo_creditos : r.creditos;
    Modal.form('Opções — ' + U.text(r.nome), [h('dl.kv', h('dt', 'Login'), h('dd.mono', U.text(r.login)), h('dt', 'Status'), h('dd', U.statusBadge(r.status)),
      h('dt', 'Saldo do rep'), h('dd', U.fmtInt(saldo)), h('dt', 'Seu saldo'), h('dd', U.fmtInt(own))),
      U.field('Ajuste de créditos', U.input('ajuste', { type: 'number', value: 0 }), '+ transferir, - devolver'),
      U.field('Nome', U.input('nome', { value: U.text(r.nome) })), U.field('Nova senha', U.input('senha', { type: 'password', placeholder: 'em branco mantém' })),
      h('label.check', h('input', { type: 'checkbox', name: 'ativo', checked: r.status !== 'inativo' }), ' Ativo')], async function (f, close, btn) {
      const aj = U.intOf(f.elements.ajuste, 0);
      const nome = U.val(f, 'nome'), senha = U.val(f, 'senha', false);
      if (aj > cred().saldo) { Modal.toast('Você não tem saldo suficiente.', 'danger'); return; }
      if (!nome) { Modal.toast('Informe o nome.', 'warn'); return; }
      if (senha && senha.length < PanelKit.SENHA_MINIMA.representante) { Modal.toast('Senha mínimo ' + PanelKit.SENHA_MINIMA.representante + ' caracteres.', 'warn'); return; }
      const body = { nome: nome, ativo: U.val(f, 'ativo') };
      if (senha) body.senha = senha;
      if (aj !== 0) body.ajuste_creditos = aj;
      const restore = U.btnLoading(btn);
      try {
        await API.atualizarRepresentante(r.id, body);
        close();
        Modal.toast(nome + ' atualizado.' + (aj > 0 ? ' ' + aj + ' creds entregues.' : aj < 0 ? ' ' + (-aj) + ' creds devolvidos.' : ''), 'success');
        afterRep();
      } catch (e) { fail(e, restore); }
    }, { ok: 'Salvar/Ajustar', extra: function (d) {
      return h('button.btn.danger', { type: 'button', onclick: async function () {
        d.close();
        if (!(await Modal.confirm('Excluir Representante', 'Excluir ' + U.text(r.nome) + '? Todos os créditos voltarão para a revenda.', { variant: 'danger', ok: 'Excluir' }))) return;
        try { await API.deletarRepresentante(r.id); Modal.toast('Representante excluído com sucesso.', 'success'); afterRep(); } catch (e) { fail(e); }
      } }, 'Excluir Representante');
    } });
  }
  function newRep() {
    const own = cred().saldo;
    S.newRep(RevendaKit, API.criarRepresentante, {
      own: own,
      clamp: true,
      intro: h('div.info-box', h('strong', U.fmtInt(own)), ' créditos disponíveis para transferir'),
      balance: function () { return cred().saldo; },
      limit: { label: 'Cap de segurança', attrs: { min: 0, value: 100 }, read: function (el) { return U.intOf(el, 0) || 100; } },
      texts: { espacos: 'Login sem espaços.', senha: 'Senha mín. ' + PanelKit.SENHA_MINIMA.representante + ' chars.' },
      after: afterRep,
      fail: function (e, restore) { fail(e, restore, 'Erro ao criar representante.'); },
    });
  }

  // ---- more ----
  function renderMais() {
    const s = st();
    const c = cred();
    const meta = Store.get('meta');
    const name = profileName();
    const info = meta && typeof meta === 'object' && (meta.versao || meta.os || meta.bind || meta.uptime);
    function item(ico, t, sub, fn) { return h('button.menu-item', { type: 'button', onclick: fn }, h('span.mi-ico', ico), h('span.mi-txt', h('strong', t), h('small', sub)), h('span.mi-go', '›')); }
    fill('m-mais', [h('div.profile-card', U.avatar(name, null, 'lg'), h('div', h('strong', name), h('small', 'Revenda')),
      h('div.m-metrics', metric('Clientes', U.fmtInt(s.totalClientes)), metric('Online', U.fmtInt(U.countSessions(sessions))), metric('Saldo', U.fmtInt(c.saldo)), metric('Reps', U.fmtInt(s.totalReps !== undefined ? s.totalReps : s.repsAtivos)))),
      c.limite > 0 ? h('p.note', 'Cap de segurança: ' + U.fmtInt(c.limite) + ' conexões por operação') : null,
      h('div.menu-group', h('h4', 'Gerenciamento'), item('◆', 'Planos', 'Ver planos disponíveis', desktopOnly), item('$', 'Créditos', 'Saldo e transações', desktopOnly),
        item('♟', 'Representantes', 'Criar e gerenciar', newRep)),
      h('div.menu-group', h('h4', 'Marketing'), item('▣', 'Landing Page', 'Vitrine pública', desktopOnly)),
      info ? h('div.menu-group', h('h4', 'Info do Servidor'), h('dl.kv', ['versao', 'os', 'bind', 'uptime'].map(function (k) { return [h('dt', k), h('dd', U.text(meta[k]) || '—')]; }))) : null,
    ]);
  }

  // ---- settings (gear) ----
  function settings() {
    const cfg = Store.get('config') || {};
    const d = Modal.form('Configurações', [h('h4', 'Perfil'), U.field('Nome de exibição', U.input('nome', { value: U.text(cfg.nome) || profileName() })),
      U.field('E-mail', U.input('email', { type: 'email', value: U.text(cfg.email) })),
      U.field('Webhook URL', U.input('webhook_url', { type: 'url', value: U.text(cfg.webhook_url) })), h('h4', 'Segurança'), U.field('Senha atual', U.input('atual', { type: 'password' })),
      U.field('Nova senha', U.input('nova', { type: 'password', placeholder: 'em branco: sem alteração' })), U.field('Confirmar', U.input('conf', { type: 'password' }))], async function (f, close, btn) {
      const nome = U.val(f, 'nome'), nova = U.val(f, 'nova', false);
      if (!nome) { Modal.toast('Informe o nome.', 'warn'); return; }
      if (nova) {
        if (nova.length < PanelKit.SENHA_MINIMA.revenda) { Modal.toast('Nova senha mínimo ' + PanelKit.SENHA_MINIMA.revenda + ' caracteres.', 'warn'); return; }
        if (nova !== U.val(f, 'conf', false)) { Modal.toast('As senhas não coincidem.', 'warn'); return; }
        if (!U.val(f, 'atual', false)) { Modal.toast('Informe a senha atual.', 'warn'); return; }
      }
      const body = { nome: nome };
      if (U.val(f, 'email')) body.email = U.val(f, 'email');
      if (U.val(f, 'webhook_url')) body.webhook_url = U.val(f, 'webhook_url');
      // One request: the server stores the profile and the new password
      // together, or nothing when the current password is wrong.
      if (nova) { body.senha_atual = U.val(f, 'atual', false); body.senha = nova; }
      const restore = U.btnLoading(btn);
      try {
        await API.salvarConfiguracoes(body);
        close(); Modal.toast('Configurações salvas.', 'success'); Store.refreshAll();
      } catch (e) { fail(e, restore); }
    }, { extra: function (dd) { return h('button.btn.warn', { type: 'button', onclick: function () { dd.close(); revendaLogout(); } }, 'Encerrar sessão'); } });
    return d;
  }

  async function poll() {
    await loadSessions();
    await Store.refreshAll();
    badges();
    renderHome(); renderSessoes(); renderMais();
  }
  async function init() {
    document.querySelectorAll('.bottom-nav .bn-item').forEach(function (b) { b.addEventListener('click', function () { go(b.dataset.m); }); });
    document.getElementById('mGear').addEventListener('click', settings);
    await Store.refreshAll();
    clients = Store.get('clientes') || null;
    await loadSessions();
    badges();
    renderHome(); renderSessoes(); renderClientes(); renderMais();
    if (!clients) loadClients().then(renderClientes);
    loadReps().then(renderRepresentantes);
    setInterval(clock.tick, 1000);
    setInterval(poll, 5000);
  }
  return { init: init, renderHome: renderHome, renderSessoes: renderSessoes, renderClientes: renderClientes, renderRepresentantes: renderRepresentantes, renderMais: renderMais, go: go };
})();
