// Representative page: the request layer (the panels' shared calls under
// /api/representante, plus the profile).
'use strict';

const API = PanelScreens.api(RepKit.request, '/api/representante', function (req, B) {
  return {
    salvarPerfil: function (b) { return req('PUT', B + '/perfil', b); },
  };
});
