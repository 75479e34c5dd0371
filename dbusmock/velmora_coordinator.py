# SPDX-License-Identifier: LGPL-2.1-or-later
'''python-dbusmock template of the PTZ Coordinator's bus side

Fakes the Coordinator's D-Bus interface, so that an application's tests can run libvelmora's
bus calls without the Coordinator or its simulator:

    python3 -m dbusmock --system --template velmora_coordinator.py -p '{"channels": 2}'

or, from a test, dbusmock.DBusTestCase.spawn_server_template(path, parameters, stdout).

It owns com.tavoro.PTZ.Coordinator (one object per channel, /com/tavoro/PTZ/Coordinator/N)
and com.tavoro.PTZ.Coordinator.UserGroups, and answers every method with the signature the
library uses. Presets and user groups are kept in memory. Every call is recorded: read them
with the org.freedesktop.DBus.Mock methods GetMethodCalls and GetCalls on the object.
EmitPtzAction(channel, state, pan, tilt, zoom) on the main object's org.freedesktop.DBus.Mock
interface sends a "PtzAction" signal from the channel's object.

The command sockets are not faked: com.tavoro.PTZ.Coordinator.Socket's GetSocket answers
with an org.freedesktop.DBus.Error.NotSupported error (velmora-coordinator-sim serves real
sockets).

Parameters: "channels" (1), "move_capabilities" (63), "extra_capabilities" (31), "presets"
(a list of preset names every channel starts with, []).
'''

import dbus
import dbus.service

from dbusmock import MOCK_IFACE, get_object

BUS_NAME = 'com.tavoro.PTZ.Coordinator'
MAIN_OBJ = '/com/tavoro/PTZ/Coordinator'
MAIN_IFACE = 'com.tavoro.PTZ.Coordinator'
SYSTEM_BUS = True

USER_GROUPS_NAME = 'com.tavoro.PTZ.Coordinator.UserGroups'
USER_GROUPS_OBJ = '/com/tavoro/PTZ/Coordinator/UserGroups'
SOCKET_NAME = 'com.tavoro.PTZ.Coordinator.Socket'
SOCKET_OBJ = '/com/tavoro/PTZ/Coordinator/Socket'

# The other two names live as long as the mock.
_names = []

# Presets: a list of names per channel object; the preset number is the position + 1.
_PRESET_CODE = {
    'QueryPresets': 'ret = dbus.Array(self.presets, signature="s")',
    'CreatePreset': 'self.presets.append(args[2]); ret = len(self.presets)',
    'RemovePresetName': 'self.presets.remove(args[2]) if args[2] in self.presets else None',
}

CHANNEL_METHODS = [
    ('MovePTZ', 'sididiiii', '', ''),
    ('RemovePresetNumber', 'sii', '', ''),
    ('RemovePresetName', 'sis', '', _PRESET_CODE['RemovePresetName']),
    ('SetPresetNumber', 'siib', '', ''),
    ('SetPresetName', 'sisb', '', ''),
    ('GotoPresetNumber', 'siii', '', ''),
    ('GotoPresetName', 'sisi', '', ''),
    ('GotoHome', 'sii', '', ''),
    ('QueryPresets', 'sib', 'as', _PRESET_CODE['QueryPresets']),
    ('CreatePreset', 'sis', 'i', _PRESET_CODE['CreatePreset']),
]


def load(mock, parameters):
    channels = int(parameters.get('channels', 1))
    properties = {
        'DriverMoveCapabilities': dbus.Int32(parameters.get('move_capabilities', 63)),
        'DriverExtraCapabilities': dbus.Int32(parameters.get('extra_capabilities', 31)),
    }
    for channel in range(1, channels + 1):
        path = f'{MAIN_OBJ}/{channel}'
        mock.AddObject(path, MAIN_IFACE, properties, CHANNEL_METHODS)
        get_object(path).presets = list(parameters.get('presets', []))

    for name in (USER_GROUPS_NAME, SOCKET_NAME):
        _names.append(dbus.service.BusName(name, mock.connection, allow_replacement=False,
                                           replace_existing=False, do_not_queue=True))
    mock.AddObject(USER_GROUPS_OBJ, USER_GROUPS_NAME, {}, [
        ('Add', 'sbiii', 'i', 'self.next_index += 1; ret = self.next_index - 1'),
        ('Remove', 'i', '', ''),
    ])
    get_object(USER_GROUPS_OBJ).next_index = 0
    for channel in range(1, channels + 1):
        mock.AddObject(f'{SOCKET_OBJ}/{channel}', SOCKET_NAME, {}, [
            ('GetSocket', '', 's',
             'raise dbus.exceptions.DBusException("the dbusmock template serves no command '
             'sockets", name="org.freedesktop.DBus.Error.NotSupported")'),
        ])


@dbus.service.method(MOCK_IFACE, in_signature='isddd', out_signature='')
def EmitPtzAction(self, channel, state, pan, tilt, zoom):
    '''Sends "PtzAction" (isddd) from the channel's object.'''
    get_object(f'{MAIN_OBJ}/{channel}').EmitSignal(
        MAIN_IFACE, 'PtzAction', 'isddd', [channel, state, pan, tilt, zoom])
