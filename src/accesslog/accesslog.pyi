# Type stubs of the extension module `accesslog`, installed beside it.
import json as json
import math as math
import os as os
import re as re
import sys as sys
import time as time
import traceback as traceback
from typing import Any, ClassVar, Dict, Iterable, List, Optional, Tuple, Union

import requests as requests
from IPy import IP as IP
from qqwry import QQwry as QQwry

# A statistics record: per address "3xx", "4xx", "5xx", "qts", "post",
# "body_bytes" (int), "ua", "lasttime" (str); per path also "ips"; the
# rankings add "body_bytes2" (str) and, when marking, "msg" (str).
_Record = Dict[str, Any]
_Ranked = List[Tuple[str, _Record]]

basedir: str
py: List[Union[int, str]]

date_regex: str
month_regex: str
year_regex: str
day_time_regex: str
ip_regex: str
time_regex: str
method_regex: str
request_regex: str
status_regex: str
body_bytes_regex: str
refer_regex: str
agent_regex: str

ipdicts: Dict[Any, Any]

def parse_time(date: str, month: str, year: str, log_time: str) -> str: ...
def convertBytes(bytes: float, lst: List[str] = ...) -> str: ...

class AccessLog:
    path: str
    file: Iterable[str]
    records: Dict[str, _Record]
    p: re.Pattern[str]
    new_version: ClassVar[Any]
    _qqwry: ClassVar[Optional[QQwry]]
    # The time view: set to a dict before a scan to receive, per hour of the
    # lines' time ("YYYY-MM-DD HH"), [other, 3xx, 4xx, 5xx] request counts.
    timeline: Optional[Dict[str, List[int]]]
    def __init__(self, path: str = "", files: Optional[Iterable[str]] = None) -> None: ...
    def ngx_path(self, searchkey: Optional[str] = None) -> Dict[str, _Record]: ...
    def ngx(self, searchkey: Optional[str] = None) -> Dict[str, _Record]: ...
    def sort_path(self, isMsg: object = 0) -> _Ranked: ...
    def sort(self, key: Optional[str] = None, isMsg: object = 0) -> _Ranked: ...
    @classmethod
    def get_version(cls) -> Any: ...
    @classmethod
    def getIpInfo(cls, ip: str, cache: Dict[str, Any] = ...) -> Any: ...

def readTxt(path: str, /) -> List[str]: ...
def int_ip(x: int, /) -> str: ...
def ip_int(x: str, /) -> int: ...
def readIpTxt(path: str, d: Optional[Dict[str, int]] = None) -> Dict[str, int]: ...
def readIpListTxt(path: str, d: Optional[cIP] = None) -> cIP: ...

class cIP:
    def __init__(self) -> None: ...
    def __nonzero__(self) -> Union[Dict[int, Any], List[Tuple[int, int]]]: ...
    def __contains__(self, key: object) -> bool: ...
    def __getitem__(self, key: Union[str, int], default: Any = None) -> Any: ...
    def get(self, key: Union[str, int], default: Any = None) -> Any: ...
    def __setitem__(self, key: Union[str, int], value: Any) -> None: ...
    def add(self, ip: str, istry: object = 0) -> None: ...

def dazevJson(path: str, /) -> Any: ...
def isInBtJson(ip2: List[int], L: Iterable[Any]) -> Optional[int]: ...
