// Afiliados screen of the admin desktop (#screen-afiliados): clients, resellers
// and representatives, their lists and their forms (shared with the mobile
// module through AdminDesktop.forms).
'use strict';

AdminDesktop.define(function (D, U, h, st) {
  const { stat, btn, empty, pills, tabs, table, td, bar, refuse, loadClientes, loadPlanos } = D.ui;

  const PAGE_SIZE = 50;

  // ---------- Afiliados ----------
  function drawAfiliados() {
    tabs('afiliados', '#screen-afiliados', [['clientes', 'Clientes', drawClientesTab], ['revendas', 'Revendas', drawRevendasTab],
      ['representantes', 'Representantes', drawRepresentantesTab]]);
  }
  function drawClientesTab(panel) {
    const counters = [stat('Total', 'totalUsuarios', '◎'), stat('Ativos', 'clientesAtivos', '✓', 'green'),
      stat('Inativos', 'clientesInativos', '✕', 'red'), stat('Novos Hoje', 'novosHoje', '+', 'amber')];
    const s = Store.get('stats') || {};
    ['totalUsuarios', 'clientesAtivos', 'clientesInativos', 'novosHoje'].forEach((k, i) => U.animate(counters[i].value, Number(s[k]) || 0));
    const search = h('input', { class: 'input search-box', type: 'search', placeholder: 'Buscar nome, login ou plano...', value: st.busca });
    const listBox = h('div', { class: 'clientes-list' });
    search.addEventListener('input', U.debounce(() => { st.busca = search.value; st.page = 1; drawClientesList(listBox); }, 250));
    U.fill(panel, [
      h('div', { class: 'grid grid-4' }, counters.map((c) => c.el)),
      h('div', { class: 'toolbar' }, search,
        pills([['todos', 'Todos'], ['ativos', 'Ativos'], ['inativos', 'Inativos'], ['expirados', 'Expirados']], st.filtro, (f) => {
          st.filtro = f; st.page = 1; drawClientesList(listBox);
        }),
        h('span', { class: 'spacer' }), btn('+ Novo Cliente', 'btn-primary', novoCliente)),
      listBox,
    ]);
    listBox.appendChild(empty('Carregando...'));
    // The read started at init is used once; later draws read again.
    const pending = st.clientesPending || loadClientes();
    st.clientesPending = null;
    pending.then(() => drawClientesList(listBox));
  }
  // The clients a status filter (todos, ativos, inativos, expirados) and a
  // search text (name, login or plan) keep; shared with the mobile list.
  function filtrarClientes(list, filtro, busca) {
    const q = busca.trim().toLowerCase();
    return list.filter((c) => {
      if (filtro === 'ativos' && c.status !== 'ativo') return false;
      if (filtro === 'inativos' && c.status !== 'inativo') return false;
      if (filtro === 'expirados' && c.status !== 'expirado' && c.status !== 'expira2d') return false;
      return !q || [c.nome, c.login, c.plano].some((v) => String(v || '').toLowerCase().indexOf(q) >= 0);
    });
  }
  function drawClientesList(box) {
    if (!box) box = U.$('.clientes-list');
    if (!box) return;
    const list = filtrarClientes(st.clientes, st.filtro, st.busca);
    const pages = Math.max(1, Math.ceil(list.length / PAGE_SIZE));
    if (st.page > pages) st.page = pages;
    const slice = list.slice((st.page - 1) * PAGE_SIZE, st.page * PAGE_SIZE);
    const rows = slice.map((c) => {
      const acts = h('div', { class: 'row-actions' });
      acts.appendChild(btn('✕', 'btn-icon btn-danger-icon', () => excluirCliente(c), 'Excluir'));
      if (c.status === 'expirado') acts.appendChild(btn('Renovar', 'btn-act btn-green', () => renovarCliente(c)));
      else if (c.status === 'inativo') acts.appendChild(btn('Ativar', 'btn-act btn-orange', () => ativarCliente(c)));
      else acts.appendChild(btn('Editar', 'btn-act btn-blue', () => editarCliente(c)));
      return h('tr', null, td(h('div', { class: 'cell-user' }, U.avatar(c.nome), h('strong', { text: c.nome }))),
        td(c.login, 'mono'), td(c.plano || 'Sem plano'), td(c.expiracao || '—'), td(String(c.conexoes)),
        td(U.badgeCliente(c.status)), td(acts));
    });
    const pager = h('div', { class: 'pager' }, h('span', { class: 'pager-total', text: list.length + ' clientes' }));
    const go = (p) => { st.page = p; drawClientesList(box); };
    pager.appendChild(btn('‹', 'btn-page', () => go(st.page - 1)));
    pager.lastChild.disabled = st.page <= 1;
    const from = Math.max(1, Math.min(st.page - 2, pages - 4));
    for (let p = from; p <= Math.min(pages, from + 4); p++) {
      pager.appendChild(btn(String(p), 'btn-page' + (p === st.page ? ' active' : ''), () => go(p)));
    }
    pager.appendChild(btn('›', 'btn-page', () => go(st.page + 1)));
    pager.lastChild.disabled = st.page >= pages;
    U.fill(box, [rows.length ? table(['Cliente', 'Login', 'Plano', 'Expiração', 'Conn', 'Status', 'Ações'], rows)
      : empty(st.clientes.length ? 'Nenhum cliente encontrado' : 'Nenhum cliente cadastrado'), pager]);
  }
  async function afterClienteChange() {
    await loadClientes();
    drawClientesList();
    D.hooks.changed('clientes');
    Store.refresh();
  }
  function planOptions(withDetails) {
    return [['', 'Sem plano']].concat(st.planos.map((p) => [p.id, withDetails
      ? p.nome + ' · ' + p.maximo_dias + 'd · ' + p.maximo_conexoes + ' conn' : p.nome]));
  }
  function novoCliente() {
    loadPlanos().then(() => {
      AdminShell.kit.clientDialog({
        title: 'Novo Cliente', ok: 'Criar', busy: 'Criando...', row: 'form-row',
        fields: {
          nome: 'Nome *', usuario: 'Login *', senha: { label: 'Senha *', note: 'mínimo ' + PanelKit.SENHA_MINIMA.cliente + ' caracteres', trim: true }, email: 'E-mail',
          plano: { label: 'Plano', select: U.select('plano_id', planOptions(true)) },
          dias: { label: 'Dias de acesso', attrs: { min: 1, max: 365, value: '30' }, strict: true, def: 30, lo: 1, hi: 365,
            text: 'Dias de acesso entre 1 e 365' },
          conexoes: { label: 'Conexões', name: 'limite_conexoes', attrs: { min: 1, max: 100, value: '1' }, strict: true, def: 1, lo: 1, hi: 100,
            text: 'Conexões entre 1 e 100' },
        },
        texts: { nome: 'Nome e login são obrigatórios', usuario: 'Nome e login são obrigatórios',
          senha: 'A senha precisa ter no mínimo ' + PanelKit.SENHA_MINIMA.cliente + ' caracteres' },
        send: (body) => API.criarCliente(body),
        success: (r) => (r && r.message) || 'Cliente criado',
        after: () => { afterClienteChange(); },
      });
    });
  }
  function excluirCliente(c) {
    Modal.confirm({ title: 'Excluir cliente', variant: 'danger', confirmText: 'Excluir', message: 'Excluir o cliente ' + c.nome + '?',
      detail: 'Login: ' + c.login, onConfirm: () => {
        API.deletarCliente(c.id).then((r) => { Modal.toast((r && r.message) || 'Cliente removido', 'success'); afterClienteChange(); },
          (e) => Modal.toast(U.errText(e), 'danger'));
      } });
  }
  function ativarCliente(c) {
    Modal.confirm({ title: 'Ativar cliente', confirmText: 'Ativar', message: 'Ativar o cliente ' + c.nome + '?', onConfirm: () => {
      API.atualizarCliente(c.id, { ativo: true }).then((r) => { Modal.toast((r && r.message) || 'Cliente ativado', 'success'); afterClienteChange(); },
        (e) => Modal.toast(U.errText(e), 'danger'));
    } });
  }
  function renovarCliente(c) {
    Modal.form({ title: 'Renovar ' + c.nome, confirmText: 'Renovar',
      body: U.field('Dias a adicionar', U.input('dias_adicionar', { type: 'number', min: 1, max: 365, value: '30' })),
      onConfirm: (b, close, button) => {
        const d = U.num(U.val(b, 'dias_adicionar'), NaN);
        if (!Number.isInteger(d) || d < 1 || d > 365) return refuse('Informe de 1 a 365 dias');
        U.run(button, () => API.atualizarCliente(c.id, { dias_adicionar: d }), close, 'Renovando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || 'Cliente renovado', 'success'); afterClienteChange(); }
        });
      } });
  }
  function editarCliente(c) {
    loadPlanos().then(() => {
      const atual = st.planos.find((p) => p.nome === c.plano);
      Modal.form({ title: 'Editar ' + c.login, confirmText: 'Salvar',
        body: [U.field('Nome *', U.input('nome', { value: c.nome || '' })),
          U.field('Nova senha', U.input('senha', { type: 'password' }), 'em branco mantém a atual'),
          U.field('Plano', U.select('plano_id', planOptions(false), atual ? atual.id : '')),
          U.field('Conexões', U.input('limite_conexoes', { type: 'number', min: 1, max: 100, value: String(c.conexoes || 1) }))],
        onConfirm: (b, close, button) => {
          const nome = U.val(b, 'nome'); const senha = U.val(b, 'senha'); const conn = U.num(U.val(b, 'limite_conexoes'), NaN);
          if (!nome) return refuse('O nome é obrigatório');
          if (senha && senha.length < PanelKit.SENHA_MINIMA.cliente) return refuse('A senha precisa ter no mínimo ' + PanelKit.SENHA_MINIMA.cliente + ' caracteres');
          if (!Number.isInteger(conn) || conn < 1 || conn > 100) return refuse('Conexões entre 1 e 100');
          const body = { nome: nome, limite_conexoes: conn };
          if (U.val(b, 'plano_id')) body.plano_id = U.val(b, 'plano_id');
          if (senha) body.senha = senha;
          U.run(button, () => API.atualizarCliente(c.id, body), close, 'Salvando...').then((r) => {
            if (r.ok) { Modal.toast((r.value && r.value.message) || 'Cliente atualizado', 'success'); afterClienteChange(); }
          });
        } });
    });
  }

  // Revendas
  async function loadRevendas() {
    const r = await API.listarRevendas();
    const list = U.lista(r, 'revendas');
    Store.set('revendas', list);
    return list;
  }
  function drawRevendasTab(panel) {
    const s = Store.get('stats') || {};
    const counters = [stat('Total', 'totalRevendas', '◆'), stat('Ativas', 'revendasAtivas', '✓', 'green'),
      stat('Créditos', 'creditosTotal', '¢', 'amber'), stat('Gerenciados', 'clientesGerenciados', '◎', 'blue')];
    ['totalRevendas', 'revendasAtivas', 'creditosTotal', 'clientesGerenciados'].forEach((k, i) => U.animate(counters[i].value, Number(s[k]) || 0));
    const grid = h('div', { class: 'reseller-grid' }, empty('Carregando...'));
    U.fill(panel, [h('div', { class: 'grid grid-4' }, counters.map((c) => c.el)),
      h('div', { class: 'toolbar' }, h('h3', { class: 'section-title', text: 'Revendas' }), h('span', { class: 'spacer' }),
        btn('+ Nova Revenda', 'btn-primary', novaRevenda)), grid]);
    loadRevendas().then((list) => {
      U.fill(grid, list.length ? list.map(revendaCard) : empty('Nenhuma revenda cadastrada'));
    }, () => U.fill(grid, empty('Erro ao carregar')));
  }
  function revendaCard(r) {
    const uso = Number(r.usoPct) || 0;
    const dias = Number(r.dias_restantes);
    return h('div', { class: 'reseller-card' },
      h('div', { class: 'rc-head' }, U.avatar(r.nome), h('div', { class: 'rc-title' }, h('strong', { text: r.nome }),
        h('small', { class: 'mono', text: r.usuario || '' }), h('div', { class: 'rc-badge' }, U.badgeAssinatura(r))),
        h('div', { class: 'rc-actions' }, btn('Editar', 'btn-act btn-blue', () => editarRevenda(r)),
          btn('✕', 'btn-icon btn-danger-icon', () => excluirConta('revenda', r), 'Excluir'))),
      h('div', { class: 'rc-stats' },
        h('div', null, h('strong', { text: String(r.clientes || 0) }), h('small', { text: 'Clientes' })),
        h('div', null, h('strong', { text: String(r.reps || 0) }), h('small', { text: 'Reps' })),
        h('div', null, h('strong', { text: U.formatInt(r.saldo_creditos) }), h('small', { text: 'Saldo' })),
        h('div', null, h('strong', { class: isFinite(dias) && dias <= 3 ? 'text-red' : '', text: isFinite(dias) ? dias + 'd' : '—' }),
          h('small', { text: 'Dias' }))),
      h('div', { class: 'rc-usage' }, h('span', { text: 'Uso ' + uso + '%' }), bar(uso, uso >= 80 ? 'danger' : uso >= 60 ? 'warn' : '')),
      r.ativo === false ? U.chip('Inativa', 'muted') : null);
  }
  const LOGIN_RE = /^[A-Za-z0-9._-]+$/;
  // opts.mobile: the phone sheet (initial balance default 10, no credit cap).
  function novaRevenda(opts) {
    const mobile = !!(opts && opts.mobile);
    Modal.form({ title: 'Nova Revenda', confirmText: 'Criar',
      body: [U.field('Nome *', U.input('nome')), U.field('Login *', U.input('usuario')),
        U.field('Senha *', U.input('senha', { type: 'password' }), 'mínimo ' + PanelKit.SENHA_MINIMA.revenda + ' caracteres'), U.field('E-mail', U.input('email', { type: 'email' })),
        h('div', { class: 'form-row' }, U.field('Dias do painel *', U.input('duracao_dias', { type: 'number', min: 1, max: 3650, value: '30' })),
          U.field(mobile ? 'Saldo inicial' : 'Créditos iniciais', U.input('creditos_iniciais', { type: 'number', min: 0, value: mobile ? '10' : '0' })),
          mobile ? null : U.field('Limite de crédito', U.input('limite_credito', { type: 'number', min: 0, value: '9999' })))],
      onConfirm: (b, close, button) => {
        const nome = U.val(b, 'nome'); const usuario = U.val(b, 'usuario'); const senha = U.val(b, 'senha');
        const dias = U.num(U.val(b, 'duracao_dias'), NaN); const cred = U.num(U.val(b, 'creditos_iniciais'), 0);
        const lim = U.num(U.val(b, 'limite_credito'), 9999);
        if (!nome || !usuario) return refuse('Nome e login são obrigatórios');
        if (!LOGIN_RE.test(usuario)) return refuse('O login aceita apenas letras, números, ".", "_" e "-"');
        if (senha.length < PanelKit.SENHA_MINIMA.revenda) return refuse('A senha precisa ter no mínimo ' + PanelKit.SENHA_MINIMA.revenda + ' caracteres');
        if (!Number.isInteger(dias) || dias < 1 || dias > 3650) return refuse('Dias do painel entre 1 e 3650');
        if (!Number.isInteger(cred) || cred < 0) return refuse('Créditos iniciais inválidos');
        if (!Number.isInteger(lim) || lim < 0) return refuse('Limite de crédito inválido');
        const body = { nome: nome, usuario: usuario, senha: senha };
        if (U.val(b, 'email')) body.email = U.val(b, 'email');
        body.duracao_dias = dias;
        if (cred > 0) body.creditos_iniciais = cred;
        if (!mobile) body.limite_credito = lim;
        U.run(button, () => API.criarRevenda(body), close, 'Criando...').then((r) => {
          if (!r.ok) return;
          Modal.toast('Revenda criada' + (r.value && r.value.expira_em ? ' · expira em ' + r.value.expira_em : ''), 'success');
          redrawAfiliados('revendas');
        });
      } });
  }
  // opts.mobile: the phone sheet has no renewal field.
  function editarRevenda(r, opts) {
    const mobile = !!(opts && opts.mobile);
    Modal.form({ title: 'Editar ' + r.nome, confirmText: 'Salvar',
      body: [U.field('Nome *', U.input('nome', { value: r.nome || '' })),
        h('div', { class: 'form-static' }, h('span', { text: 'Saldo atual' }), h('strong', { text: U.formatInt(r.saldo_creditos) + ' créditos' })),
        h('div', { class: 'form-row' }, U.field('Adicionar créditos', U.input('add', { type: 'number', min: 0, value: '0' })),
          U.field('Remover créditos', U.input('rem', { type: 'number', min: 0, value: '0' }))),
        mobile ? null : U.field('Renovar (dias)', U.input('renovar_dias', { type: 'number', min: 0, max: 3650, value: '0' })),
        U.field('Observação', U.input('observacao')), U.check('ativo', 'Revenda ativa', r.ativo !== false)],
      onConfirm: (b, close, button) => {
        const nome = U.val(b, 'nome'); const add = U.num(U.val(b, 'add'), 0); const rem = U.num(U.val(b, 'rem'), 0);
        const ren = U.num(U.val(b, 'renovar_dias'), 0);
        if (!nome) return refuse('O nome é obrigatório');
        if (!Number.isInteger(add) || !Number.isInteger(rem) || add < 0 || rem < 0) return refuse('Créditos inválidos');
        if (add > 0 && rem > 0) return refuse('Informe apenas adicionar ou remover créditos');
        if (!Number.isInteger(ren) || ren < 0 || ren > 3650) return refuse('Dias de renovação inválidos');
        const body = { nome: nome, ativo: U.val(b, 'ativo') };
        const delta = add > 0 ? add : -rem;
        if (delta !== 0) body.creditos_adicionar = delta;
        if (ren > 0) body.renovar_dias = ren;
        if (U.val(b, 'observacao')) body.observacao = U.val(b, 'observacao');
        U.run(button, () => API.atualizarRevenda(r.id, body), close, 'Salvando...').then((x) => {
          if (x.ok) { Modal.toast((x.value && x.value.message) || 'Revenda atualizada', 'success'); redrawAfiliados('revendas'); Store.refresh(); }
        });
      } });
  }
  function excluirConta(kind, o) {
    const label = kind === 'revenda' ? 'revenda' : 'representante';
    Modal.confirm({ title: 'Excluir ' + label, variant: 'danger', confirmText: 'Excluir', message: 'Excluir ' + o.nome + '?',
      onConfirm: () => {
        const call = kind === 'revenda' ? API.deletarRevenda(o.id) : API.deletarRepresentante(o.id);
        call.then((r) => { Modal.toast((r && r.message) || 'Removido', 'success'); redrawAfiliados(kind === 'revenda' ? 'revendas' : 'representantes'); Store.refresh(); },
          (e) => Modal.toast(U.errText(e), 'danger'));
      } });
  }
  function redrawAfiliados(tab) {
    const set = D.tabsets.afiliados;
    if (set) set.redraw(tab);
    D.hooks.changed(tab);
  }

  // Representantes
  function drawRepresentantesTab(panel) {
    const grid = h('div', { class: 'reseller-grid' }, empty('Carregando...'));
    U.fill(panel, [h('div', { class: 'toolbar' }, h('h3', { class: 'section-title', text: 'Representantes' }), h('span', { class: 'spacer' }),
      btn('+ Novo Representante', 'btn-primary', novoRepresentante)), grid]);
    API.listarRepresentantes().then((r) => {
      const list = U.lista(r, 'representantes');
      Store.set('representantes', list);
      U.fill(grid, list.length ? list.map((p) => h('div', { class: 'reseller-card' },
        h('div', { class: 'rc-head' }, U.avatar(p.nome), h('div', { class: 'rc-title' }, h('strong', { text: p.nome }),
          h('small', { text: 'via ' + (p.revenda_nome || '—') }), h('div', { class: 'rc-badge' }, U.badgeAssinatura(p))),
          h('div', { class: 'rc-actions' }, btn('Editar', 'btn-act btn-blue', () => editarRepresentante(p)),
            btn('✕', 'btn-icon btn-danger-icon', () => excluirConta('representante', p), 'Excluir'))),
        h('div', { class: 'rc-stats' },
          h('div', null, h('strong', { text: String(p.total_clientes || 0) }), h('small', { text: 'Clientes' })),
          h('div', null, h('strong', { text: U.formatInt(p.saldo_creditos) }), h('small', { text: 'Saldo' })),
          h('div', null, h('strong', { text: p.dias_restantes !== undefined && p.dias_restantes !== null ? p.dias_restantes + 'd' : '—' }),
            h('small', { text: 'Dias' }))))) : empty('Nenhum representante cadastrado'));
    }, () => U.fill(grid, empty('Erro ao carregar')));
  }
  async function novoRepresentante() {
    let revendas = U.lista(Store.get('revendas'));
    try { revendas = await loadRevendas(); } catch (e) { /* the stored list */ }
    if (!revendas.length) {
      Modal.alert({ title: 'Sem revendas', message: 'Cadastre uma revenda antes de criar um representante.' });
      return;
    }
    Modal.form({ title: 'Novo Representante', confirmText: 'Criar',
      body: [U.field('Nome *', U.input('nome')), U.field('Login *', U.input('usuario')),
        U.field('Senha *', U.input('senha', { type: 'password' }), 'mínimo ' + PanelKit.SENHA_MINIMA.representante + ' caracteres'), U.field('E-mail', U.input('email', { type: 'email' })),
        U.field('Revenda *', U.select('revenda_id', revendas.map((r) => [r.id, r.nome]))),
        U.field('Dias de acesso *', U.input('duracao_dias', { type: 'number', min: 1, max: 3650, value: '30' }))],
      onConfirm: (b, close, button) => {
        const nome = U.val(b, 'nome'); const usuario = U.val(b, 'usuario'); const senha = U.val(b, 'senha');
        const dias = U.num(U.val(b, 'duracao_dias'), NaN);
        if (!nome || !usuario) return refuse('Nome e login são obrigatórios');
        if (senha.length < PanelKit.SENHA_MINIMA.representante) return refuse('A senha precisa ter no mínimo ' + PanelKit.SENHA_MINIMA.representante + ' caracteres');
        if (!U.val(b, 'revenda_id')) return refuse('Escolha a revenda');
        if (!Number.isInteger(dias) || dias < 1 || dias > 3650) return refuse('Dias de acesso entre 1 e 3650');
        const body = { nome: nome, usuario: usuario, senha: senha };
        if (U.val(b, 'email')) body.email = U.val(b, 'email');
        body.revenda_id = U.val(b, 'revenda_id');
        body.duracao_dias = dias;
        U.run(button, () => API.criarRepresentante(body), close, 'Criando...').then((r) => {
          if (r.ok) { Modal.toast('Representante criado', 'success'); redrawAfiliados('representantes'); Store.refresh(); }
        });
      } });
  }
  // opts.mobile: the phone sheet has no note.
  function editarRepresentante(p, opts) {
    const mobile = !!(opts && opts.mobile);
    Modal.form({ title: 'Editar ' + p.nome, confirmText: 'Salvar',
      body: [U.field('Nome *', U.input('nome', { value: p.nome || '' })),
        h('div', { class: 'form-static' }, h('span', { text: 'Saldo' }), h('strong', { text: U.formatInt(p.saldo_creditos) + ' créditos' })),
        U.field('Renovar (dias)', U.input('renovar_dias', { type: 'number', min: 0, max: 3650, value: '0' })),
        mobile ? null : U.field('Observação', U.input('observacao')), U.check('ativo', 'Representante ativo', p.ativo !== false)],
      onConfirm: (b, close, button) => {
        const nome = U.val(b, 'nome'); const ren = U.num(U.val(b, 'renovar_dias'), 0);
        if (!nome) return refuse('O nome é obrigatório');
        if (!Number.isInteger(ren) || ren < 0 || ren > 3650) return refuse('Dias de renovação inválidos');
        const body = { nome: nome, ativo: U.val(b, 'ativo') };
        if (ren > 0) body.renovar_dias = ren;
        if (U.val(b, 'observacao')) body.observacao = U.val(b, 'observacao');
        U.run(button, () => API.atualizarRepresentante(p.id, body), close, 'Salvando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || 'Representante atualizado', 'success'); redrawAfiliados('representantes'); }
        });
      } });
  }

  return { name: 'afiliados', draw: drawAfiliados, forms: { filtrarClientes, novoCliente, editarCliente, renovarCliente, excluirCliente,
    ativarCliente, novaRevenda, editarRevenda, excluirConta, novoRepresentante, editarRepresentante } };
});
