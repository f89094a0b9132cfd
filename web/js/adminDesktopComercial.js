// Comercial screen of the admin desktop (#comercial-body): plans, credit packages
// and the public store's landing page.
'use strict';

AdminDesktop.define(function (D, U, h, st) {
  const { card, btn, empty, tabs, table, td, refuse, loadPlanos, readConfiguracoes } = D.ui;

  // ---------- Comercial ----------
  async function loadPacotes() {
    try { st.pacotes = U.lista(await API.listarPacotes(), 'pacotes'); } catch (e) { st.pacotes = []; }
  }
  async function drawComercial() {
    const root = U.clear(U.$('#comercial-body'));
    root.appendChild(h('div', { class: 'toolbar' }, h('h2', { class: 'section-title', text: 'Planos, pacotes e landing page' }),
      h('span', { class: 'spacer' }), btn('+ Novo', 'btn-primary', () => {
        if (st.comercialTab === 'pacotes') formPacote(null); else formPlano(null);
      })));
    await Promise.all([loadPlanos(), loadPacotes()]);
    const set = tabs('comercial', root, [['planos', 'Planos', drawPlanosTab], ['pacotes', 'Pacotes', drawPacotesTab],
      ['landing', 'Landing Page', drawLandingTab]]);
    set.onshow = (id) => { st.comercialTab = id; };
  }
  function feature(on, label) { return h('span', { class: 'feat' + (on ? ' on' : ' off'), text: (on ? '✓ ' : '✕ ') + label }); }
  function drawPlanosTab(panel) {
    U.fill(panel, st.planos.length ? h('div', { class: 'plan-grid' }, st.planos.map((p) => {
      const preco = Number(p.preco_brl) || 0;
      return h('div', { class: 'plan-card' + (p.destaque ? ' featured' : '') },
        h('div', { class: 'plan-badges' }, p.tag ? U.chip(p.tag, 'accent') : null, p.ativo === false ? U.chip('Inativo', 'muted') : null),
        h('h4', { class: 'plan-name', text: p.nome }),
        h('div', { class: 'plan-price', text: preco > 0 ? U.formatMoney(preco) : 'Grátis' }),
        h('div', { class: 'plan-facts' }, h('span', { text: p.maximo_dias + ' dias' }), h('span', { text: p.maximo_conexoes + ' conexões' }),
          h('span', { text: p.download_mbps ? p.download_mbps + ' Mbps' : 'sem limite' })),
        h('div', { class: 'plan-features' }, feature(p.protocolo_ssh, 'SSH'), feature(p.protocolo_v2ray, 'V2Ray'), feature(p.protocolo_udp, 'UDP')),
        h('div', { class: 'plan-actions' }, btn('Editar', 'btn-act btn-blue', () => formPlano(p)), btn('Preço', 'btn-act btn-green', () => formPreco(p)),
          btn('✕', 'btn-icon btn-danger-icon', () => excluirPlano(p), 'Excluir')));
    })) : empty('Nenhum plano cadastrado'));
  }
  function planoBody(p) {
    const o = p || {};
    return [U.field('Nome *', U.input('nome', { value: o.nome || '' })), U.field('Tag', U.input('tag', { value: o.tag || '' })),
      h('div', { class: 'form-row' }, U.field('Dias', U.input('maximo_dias', { type: 'number', min: 1, max: 365, value: String(o.maximo_dias || 30) })),
        U.field('Conexões', U.input('maximo_conexoes', { type: 'number', min: 1, max: 100, value: String(o.maximo_conexoes || 2) })),
        U.moneyField('Preço (R$)', 'preco', { value: o.preco_brl })),
      h('div', { class: 'form-row' }, U.field('Download (Mbps)', U.input('download_mbps', { type: 'number', min: 0, value: o.download_mbps ? String(o.download_mbps) : '' })),
        U.field('Upload (Mbps)', U.input('upload_mbps', { type: 'number', min: 0, value: o.upload_mbps ? String(o.upload_mbps) : '' }))),
      h('div', { class: 'check-row' }, U.check('protocolo_ssh', 'SSH', p ? o.protocolo_ssh : true), U.check('protocolo_v2ray', 'V2Ray', o.protocolo_v2ray),
        U.check('protocolo_udp', 'UDP', o.protocolo_udp), U.check('destaque', 'Destaque', o.destaque),
        p ? U.check('ativo', 'Plano ativo', o.ativo !== false) : null)];
  }
  // The plan's body from its form, or a warning text.
  function planoFromForm(b, edit) {
    const nome = U.val(b, 'nome');
    const dias = U.num(U.val(b, 'maximo_dias'), 30); const conn = U.num(U.val(b, 'maximo_conexoes'), 2);
    const dl = U.num(U.val(b, 'download_mbps'), 0); const ul = U.num(U.val(b, 'upload_mbps'), 0);
    const preco = U.readMoney(b, 'preco', 'Preço');
    if (!nome) return 'O nome é obrigatório';
    if (!Number.isInteger(dias) || dias < 1 || dias > 365) return 'Dias entre 1 e 365';
    if (!Number.isInteger(conn) || conn < 1 || conn > 100) return 'Conexões entre 1 e 100';
    if (!Number.isInteger(dl) || !Number.isInteger(ul) || dl < 0 || ul < 0) return 'Velocidade inválida';
    if (preco.refused) return preco.refused;
    const body = { nome: nome };
    if (U.val(b, 'tag')) body.tag = U.val(b, 'tag');
    Object.assign(body, { maximo_dias: dias, maximo_conexoes: conn, download_mbps: dl, upload_mbps: ul,
      protocolo_ssh: U.val(b, 'protocolo_ssh'), protocolo_v2ray: U.val(b, 'protocolo_v2ray'), protocolo_udp: U.val(b, 'protocolo_udp'),
      destaque: U.val(b, 'destaque') });
    if (edit) body.ativo = U.val(b, 'ativo');
    return { body: body, preco: preco.reais };
  }
  async function salvarPlano(p, body, preco) {
    let id = p && p.id;
    let r;
    if (p) r = await API.atualizarPlano(p.id, body);
    else { r = await API.criarPlano(body); id = r && r.id; }
    if (id && preco !== null && preco >= 0) { try { await API.definirPrecoPlano(id, preco); } catch (e) { /* ignored */ } }
    return r;
  }
  // The plan and package forms: o.body(p) draws the fields, o.read(form, edit)
  // gives the value or a warning text, o.save(value) sends it.
  function catalogForm(p, o) {
    Modal.form({ title: p ? o.edit : o.create, confirmText: p ? 'Salvar' : 'Criar', body: o.body(p),
      onConfirm: (b, close, button) => {
        const f = o.read(b, !!p);
        if (typeof f === 'string') return refuse(f);
        U.run(button, () => o.save(f), close, 'Salvando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || o.saved, 'success'); reloadComercial(o.tab); }
        });
      } });
  }
  function formPlano(p) {
    catalogForm(p, { create: 'Novo plano', edit: 'Editar plano', body: planoBody, read: planoFromForm, saved: 'Plano salvo', tab: 'planos',
      save: (f) => salvarPlano(p, f.body, f.preco) });
  }
  function formPreco(p) {
    Modal.form({ title: 'Preço de ' + p.nome, confirmText: 'Definir',
      body: U.moneyField('Preço (R$)', 'preco', { value: p.preco_brl || 0 }),
      onConfirm: (b, close, button) => {
        const preco = U.readMoney(b, 'preco', 'Preço');
        if (preco.refused) return refuse(preco.refused);
        if (preco.cents === null) return refuse('Informe o preço');
        U.run(button, () => API.definirPrecoPlano(p.id, preco.reais), close, 'Salvando...').then((r) => {
          if (r.ok) { Modal.toast((r.value && r.value.message) || 'Preço definido', 'success'); reloadComercial('planos'); }
        });
      } });
  }
  function excluirPlano(p) {
    Modal.confirm({ title: 'Excluir plano', variant: 'danger', confirmText: 'Excluir', message: 'Excluir o plano ' + p.nome + '?',
      onConfirm: () => API.excluirPlano(p.id).then((r) => { Modal.toast((r && r.message) || 'Plano removido', 'success'); reloadComercial('planos'); },
        (e) => Modal.toast(U.errText(e), 'danger')) });
  }
  async function reloadComercial(tab) {
    if (tab === 'pacotes') await loadPacotes(); else await loadPlanos();
    if (D.tabsets.comercial) D.tabsets.comercial.redraw(tab);
    D.hooks.changed(tab);
  }
  function drawPacotesTab(panel) {
    U.fill(panel, st.pacotes.length ? h('div', { class: 'plan-grid' }, st.pacotes.map((p) => h('div', { class: 'plan-card' + (p.destaque ? ' featured' : '') },
      h('div', { class: 'plan-badges' }, p.badge ? U.chip(p.badge, 'accent') : null, p.ativo === false ? U.chip('Inativo', 'muted') : null),
      h('h4', { class: 'plan-name', text: p.nome }), h('div', { class: 'plan-price', text: U.formatMoney(p.preco_brl) }),
      h('div', { class: 'plan-facts' }, h('span', { text: U.formatInt(p.creditos) + ' créditos' }), h('span', { text: p.periodo || 'Mensal' })),
      p.descricao ? h('p', { class: 'plan-desc', text: p.descricao }) : null,
      h('div', { class: 'plan-actions' }, btn('Editar', 'btn-act btn-blue', () => formPacote(p)),
        btn('✕', 'btn-icon btn-danger-icon', () => excluirPacote(p), 'Excluir'))))) : empty('Nenhum pacote cadastrado'));
  }
  function pacoteBody(p) {
    const o = p || {};
    return [U.field('Nome *', U.input('nome', { value: o.nome || '' })), U.field('Badge', U.input('badge', { value: o.badge || '' })),
      h('div', { class: 'form-row' }, U.field('Créditos *', U.input('creditos', { type: 'number', min: 1, value: String(o.creditos || 10) })),
        U.moneyField('Preço (R$) *', 'preco_brl', { value: o.preco_brl }),
        U.field('Período', U.input('periodo', { value: o.periodo || 'Mensal' }))),
      U.field('Slug', U.input('slug', { value: o.slug || '' })), U.field('Descrição', U.input('descricao', { value: o.descricao || '' })),
      h('div', { class: 'check-row' }, U.check('destaque', 'Destaque', o.destaque), p ? U.check('ativo', 'Pacote ativo', o.ativo !== false) : null)];
  }
  function pacoteFromForm(b, edit) {
    const nome = U.val(b, 'nome'); const cred = U.num(U.val(b, 'creditos'), NaN); const preco = U.readMoney(b, 'preco_brl', 'Preço');
    if (preco.refused) return preco.refused;
    if (!nome || !(Number.isInteger(cred) && cred > 0) || !(preco.cents > 0)) return 'Nome, créditos e preço são obrigatórios';
    const body = { nome: nome };
    ['badge', 'slug', 'periodo', 'descricao'].forEach((k) => { if (U.val(b, k)) body[k] = U.val(b, k); });
    body.creditos = cred; body.preco_brl = preco.reais; body.destaque = U.val(b, 'destaque');
    if (edit) body.ativo = U.val(b, 'ativo');
    return body;
  }
  function formPacote(p) {
    catalogForm(p, { create: 'Novo pacote', edit: 'Editar pacote', body: pacoteBody, read: pacoteFromForm, saved: 'Pacote salvo', tab: 'pacotes',
      save: (body) => (p ? API.atualizarPacote(p.id, body) : API.criarPacote(body)) });
  }
  function excluirPacote(p) {
    Modal.confirm({ title: 'Excluir pacote', variant: 'danger', confirmText: 'Excluir', message: 'Excluir o pacote ' + p.nome + '?',
      onConfirm: () => API.excluirPacote(p.id).then((r) => { Modal.toast((r && r.message) || 'Pacote removido', 'success'); reloadComercial('pacotes'); },
        (e) => Modal.toast(U.errText(e), 'danger')) });
  }
  function drawLandingTab(panel) {
    const on = U.cfg(Store.get('configuracoes'), 'landing_page_ativa') === 'true';
    const sw = h('input', { type: 'checkbox', checked: on, id: 'landing-switch' });
    sw.addEventListener('change', async () => {
      const v = sw.checked;
      sw.disabled = true;
      try {
        const r = await API.salvarConfiguracoes({ landing_page_ativa: v ? 'true' : 'false' });
        Modal.toast((r && r.message) || (v ? 'Landing page ativada' : 'Landing page desativada'), 'success');
        await readConfiguracoes();
      } catch (e) {
        sw.checked = !v;
        Modal.toast(U.errText(e), 'danger');
      }
      sw.disabled = false;
    });
    const orders = h('div', null, empty('Carregando...'));
    U.fill(panel, h('div', { class: 'grid grid-1-380' },
      card('Pedidos públicos', 'os 10 mais recentes', orders),
      card('Loja pública', 'página de venda de planos', h('div', { class: 'setting-row' },
        h('div', null, h('strong', { text: 'Landing page ativa' }), h('p', { class: 'muted', text: 'Mostra a loja pública na raiz do site.' })),
        h('label', { class: 'switch' }, sw, h('span', { class: 'slider' }))))));
    // A pending order is confirmed here by the same road as in Financeiro.
    const confirmar = (o) => D.forms.confirmarPagamentoLoja(o, () => drawLandingTab(panel));
    API.listarPedidosPublicos().then((r) => {
      const list = U.lista(r, 'pedidos').slice(0, 10);
      U.fill(orders, list.length ? table(['Contato', 'Plano/Pacote', 'Valor', 'Status', 'Ações'], list.map((o) =>
        h('tr', { class: 'pedido-publico-row', 'data-id': o.id }, td(o.contato_email), td(o.pacote || o.plano || '—'), td(U.formatMoney(o.valor_brl)),
          td(U.badgePedido(o.status)), td(o.status === 'pendente' ? btn('Confirmar pagamento', 'btn-act btn-green loja-confirmar', () => confirmar(o)) : '—'))))
        : empty('Nenhum pedido público'));
    }, () => U.fill(orders, empty('Nenhum pedido público')));
  }

  return { name: 'comercial', draw: drawComercial, forms: { formPlano, formPacote, excluirPlano, excluirPacote, loadPacotes } };
});
